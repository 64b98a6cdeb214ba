// The port list: the kernel's serial ports read as a registry key, and the
// window filling its list once, at the first activation.
#include "Unit8.h"
#include "errorbox.h"
#include "registry.h"
#include "support.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using platform::RegType;
using platform::RegValue;

namespace {

// Checks how serial ports travel from a tty class directory, through a registry hive, into the
// window's list. The kernel-side tests build a small tree in a temporary directory with addTty and
// read it straight through a SysfsHive. The registry and window tests install a hive with
// setRegistryHive before they open a registry or create a form, because the form takes its ports
// from whichever hive is installed. That hive is shared by the whole process, so cleanup() puts a
// default one back after each test.
const std::string kKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// One entry of /sys/class/tty. driver: "" none, "broken" a dangling link.
void addTty(const QString &root, const QString &name, const QString &driver, int type = -1)
{
    const QString entry = root + "/class/tty/" + name;
    QDir().mkpath(entry);
    // An empty driver leaves out the device directory as well, which is how the rows model
    // consoles such as tty1.
    if (!driver.isEmpty()) {
        QDir().mkpath(entry + "/device");
        const QString target = driver == "broken" ? root + "/bus/gone" : root + "/bus/drivers/" + driver;
        if (driver != "broken")
            QDir().mkpath(target);
        QFile::link(target, entry + "/device/driver");
    }
    // The default -1 writes no type file, which differs from type 0: "ttyUSB0:ftdi_sio" is kept
    // without one, while "ttyS1:port:0" is dropped because of its 0.
    if (type >= 0)
        writeFile(entry + "/type", QByteArray::number(type) + "\n");
}

QStringList comboItems(QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// The values keep the order given here, and the tests rely on it: the hive does not sort them as
// SysfsHive does.
std::shared_ptr<platform::MemoryHive> hiveWith(std::vector<RegValue> values)
{
    auto hive = std::make_shared<platform::MemoryHive>();
    hive->keys[{platform::HKEY_LOCAL_MACHINE, kKey}] = std::move(values);
    return hive;
}

} // namespace

class TestPortList : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after every test function and data row, also after a failed one. It
    // matters most after portsPluggedInLater, whose hive reads a directory that is deleted when
    // the test returns.
    void cleanup() { platform::setRegistryHive(std::make_shared<platform::SysfsHive>()); }

    void kernelPorts_data()
    {
        QTest::addColumn<QStringList>("tree");  // name:driver:type
        QTest::addColumn<QStringList>("ports"); // name=path, or "no key"
        QTest::newRow("usb adapter and cdc-acm device") << QStringList{"ttyUSB0:ftdi_sio", "ttyACM0:cdc_acm"}
                                                        << QStringList{"ttyACM0=/dev/ttyACM0", "ttyUSB0=/dev/ttyUSB0"};
        // Both drivers appear with type 0 and with type 4, so only the type can explain the
        // result: ttyS0 and ttyS3 stay, ttyS1 and ttyS2 go.
        QTest::newRow("on-board uarts: present kept, empty slots dropped, whatever the driver")
            << QStringList{"ttyS0:port:4", "ttyS1:port:0", "ttyS2:serial8250:0", "ttyS3:serial8250:4"}
            << QStringList{"ttyS0=/dev/ttyS0", "ttyS3=/dev/ttyS3"};
        // Digits compare as numbers, so ttyS2 comes before ttyS10; plain text order would turn
        // them round.
        QTest::newRow("natural order") << QStringList{"ttyS10:port:4", "ttyS2:port:4", "ttyUSB1:ch341", "ttyUSB0:ch341"}
                                       << QStringList{"ttyS2=/dev/ttyS2", "ttyS10=/dev/ttyS10", "ttyUSB0=/dev/ttyUSB0",
                                                      "ttyUSB1=/dev/ttyUSB1"};
        QTest::newRow("consoles and broken links are no ports")
            << QStringList{"tty1:", "console:", "ttyUSB0:broken", "ttyUSB1:ftdi_sio"}
            << QStringList{"ttyUSB1=/dev/ttyUSB1"};
        // When every entry is filtered out the key itself is missing, not present and empty.
        QTest::newRow("no ports at all") << QStringList{"tty1:", "ttyS0:port:0"} << QStringList{"no key"};
        // With no entries addTty never runs, so even the class/tty directory does not exist under
        // the root.
        QTest::newRow("no tty class") << QStringList{} << QStringList{"no key"};
    }
    void kernelPorts()
    {
        QFETCH(QStringList, tree);
        QFETCH(QStringList, ports);
        QTemporaryDir root;
        for (const QString &t : tree) {
            // Each row needs its first colon: "tty1:" splits into "tty1" and an empty driver, so
            // f[1] exists even for a console. Only the type may be left out.
            const QStringList f = t.split(':');
            addTty(root.path(), f[0], f[1], f.size() > 2 ? f[2].toInt() : -1);
        }
        const auto key = platform::SysfsHive(root.path().toStdString()).readKey(platform::HKEY_LOCAL_MACHINE, kKey);
        QStringList actual;
        if (!key)
            actual << "no key";
        else
            for (const RegValue &v : *key) {
                QCOMPARE(int(v.type), int(RegType::String));
                actual << QString::fromStdString(v.name) + "=" + QString::fromStdU16String(v.data);
            }
        QCOMPARE(actual, ports);
    }

    void aThousandPorts()
    {
        QTemporaryDir root;
        // Created from 999 down to 0, so neither creation order nor text order can pass for the
        // numeric order checked below.
        for (int i = 999; i >= 0; --i)
            addTty(root.path(), QString("ttyUSB%1").arg(i), "ftdi_sio");
        const auto key = platform::SysfsHive(root.path().toStdString()).readKey(platform::HKEY_LOCAL_MACHINE, kKey);
        QVERIFY(key);
        QCOMPARE(key->size(), std::size_t(1000));
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(QString::fromStdString((*key)[std::size_t(i)].name), QString("ttyUSB%1").arg(i));
    }

    // An attribute nobody may read: the port is kept, nothing fails.
    void unreadableAttributes()
    {
        // Root can read a file whatever its permission bits say, so the check means something only
        // under an ordinary account.
        RERUN_AS_NOBODY("unreadableAttributes");
        QTemporaryDir root;
        addTty(root.path(), "ttyS0", "port", 4);
        addTty(root.path(), "ttyS1", "port", 0);
        QVERIFY(QFile::setPermissions(root.path() + "/class/tty/ttyS0/type", {}));
        QVERIFY(QFile::setPermissions(root.path() + "/class/tty/ttyS1/type", {}));
        const auto key = platform::SysfsHive(root.path().toStdString()).readKey(platform::HKEY_LOCAL_MACHINE, kKey);
        QVERIFY(key);
        // ttyS1 holds type 0 and would be dropped if it could be read. Counting two ports shows
        // that an unreadable type does not count as an empty slot.
        QCOMPARE(key->size(), std::size_t(2));
    }

    void readingValues()
    {
        // The explicit length 15 keeps the NUL inside the string: 10 characters of path, the NUL
        // and 4 of "junk". ReadString must return only the first 10.
        platform::setRegistryHive(hiveWith({
            {"Serial0", RegType::String, std::u16string(u"/dev/ttyS0\0junk", 15)},
            {"Expand", RegType::ExpandString, u"%HOME%/tty"},
            {"Empty", RegType::String, u""},
            {"Speed", RegType::DWord, u"\x2580"},
        }));
        platform::TRegistry registry(platform::KEY_READ);
        registry.RootKey = platform::HKEY_LOCAL_MACHINE;
        // A failed open returns false and leaves no names to list; it does not throw.
        QVERIFY(!registry.OpenKeyReadOnly("HARDWARE\\DEVICEMAP\\NOSUCHKEY"));
        QVERIFY(registry.GetValueNames().empty());
        QVERIFY(registry.OpenKeyReadOnly(kKey));
        QCOMPARE(registry.GetValueNames(), std::vector<std::string>({"Serial0", "Expand", "Empty", "Speed"}));
        QCOMPARE(registry.ReadString("Serial0"), std::u16string(u"/dev/ttyS0"));
        QCOMPARE(registry.ReadString("Expand"), std::u16string(u"%HOME%/tty"));
        QCOMPARE(registry.ReadString("Empty"), std::u16string());
        // A missing value reads as an empty string, just as the present but empty one does, so
        // ReadString alone cannot tell them apart.
        QCOMPARE(registry.ReadString("Vanished"), std::u16string());
        try {
            registry.ReadString("Speed");
            QFAIL("no error");
        } catch (const platform::ERegistryException &e) {
            QCOMPARE(QString(e.what()), QString("Invalid data type for 'Speed'"));
        }
    }

    // Filled once, at the first activation; the placeholder stays and
    // appending is no choice of port.
    void filledOnceAtFirstActivation()
    {
        platform::setRegistryHive(hiveWith({{"ttyUSB0", RegType::String, u"/dev/ttyUSB0"},
                                            {"ttyACM0", RegType::String, u"/dev/ttyACM0"},
                                            {"ttyS0", RegType::String, u"/dev/ttyS0"}}));
        ModalWatcher watcher;
        TForm8 form;
        Form8 = &form;
        QCOMPARE(form.ant_linjer, 0);
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        const QStringList ports{"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0"};
        QCOMPARE(comboItems(form.ComboBox1), ports);
        // The placeholder is only the text of the edit field; it is not among the items compared
        // above.
        QCOMPARE(form.ComboBox1->currentText(), QString("-- Velg serieport"));
        // Lets pending events run first, so a late reaction to the appended items would show up as
        // an enabled button.
        QTest::qWait(20);
        QVERIFY(!form.Button2->isEnabled());
        QTRY_COMPARE(form.ant_linjer, 13); // the first paint's

        // Another window, a closed error box: no second filling.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        platform::showErrorBox(&form, "x");
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // Filling appends, so a second round would leave six items here instead of three.
        QCOMPARE(comboItems(form.ComboBox1), ports);
        Form8 = nullptr;
    }

    // A receiver plugged in later shows up the next time the list opens, in
    // its sorted place; one unplugged stays listed; the text the person
    // typed or picked stays, and nothing counts as a choice.
    void portsPluggedInLater_data()
    {
        QTest::addColumn<QString>("chosen"); // typed, or "@pick" for the second item
        QTest::newRow("placeholder") << "";
        QTest::newRow("typed") << "/dev/serial/by-id/usb-gps";
        QTest::newRow("picked") << "@pick";
    }
    void portsPluggedInLater()
    {
        QFETCH(QString, chosen);
        QTemporaryDir root;
        addTty(root.path(), "ttyUSB0", "ftdi_sio");
        // Number 10 leaves room for ttyUSB2, plugged in later, to be sorted between the two; text
        // order would put it last.
        addTty(root.path(), "ttyUSB10", "ftdi_sio");
        platform::setRegistryHive(std::make_shared<platform::SysfsHive>(root.path().toStdString()));
        ModalWatcher watcher;
        TForm8 form;
        Form8 = &form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(comboItems(form.ComboBox1), (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB10"}));
        if (chosen == "@pick") {
            // Index 1 is /dev/ttyUSB10 now, but index 3 once the list has grown. The choice must
            // therefore survive by its text, not by its position.
            form.ComboBox1->setCurrentIndex(1);
            chosen = "/dev/ttyUSB10";
        } else if (!chosen.isEmpty()) {
            form.ComboBox1->setTextQuietly(chosen);
        }
        const QString text = form.ComboBox1->currentText();
        // Compared with the state after the popup instead of a fixed value, so the same check
        // serves all three rows.
        const bool startBefore = form.Button2->isEnabled();

        addTty(root.path(), "ttyUSB2", "ch341");
        addTty(root.path(), "ttyACM0", "cdc_acm");
        QVERIFY(QDir(root.path() + "/class/tty/ttyUSB0").removeRecursively());
        // Opening the list is what reads the ports again; the tree was changed while it was
        // closed.
        form.ComboBox1->showPopup();
        QTRY_VERIFY(form.ComboBox1->view()->isVisible());
        QCOMPARE(comboItems(form.ComboBox1),
                 (QStringList{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
        QCOMPARE(form.ComboBox1->currentText(), text);
        if (!chosen.isEmpty())
            QCOMPARE(form.ComboBox1->currentText(), chosen);
        // The qualified name runs QComboBox's own version directly, without virtual dispatch.
        form.ComboBox1->QComboBox::hidePopup();
        QTest::qWait(20);
        QCOMPARE(form.Button2->isEnabled(), startBefore);
        QVERIFY(watcher.boxTexts.isEmpty());
        Form8 = nullptr;
    }

    void noPortsNoMessage()
    {
        // This hive holds no keys at all, so the port key cannot be opened; the window must treat
        // that as an empty list.
        platform::setRegistryHive(std::make_shared<platform::MemoryHive>());
        ModalWatcher watcher;
        TForm8 form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // An error box could open a little after activation, so the test waits before it checks
        // that none did.
        QTest::qWait(50);
        QCOMPARE(form.ComboBox1->count(), 0);
        QCOMPARE(form.ComboBox1->currentText(), QString("-- Velg serieport"));
        QVERIFY(watcher.boxTexts.isEmpty());
    }

    // A value of another type: the ports before it stay, the error box says
    // which value, and the line limit is already set.
    void valueOfAnotherType()
    {
        platform::setRegistryHive(hiveWith({{"ttyUSB0", RegType::String, u"/dev/ttyUSB0"},
                                            {"Odd", RegType::DWord, u"\x0001"},
                                            {"ttyUSB1", RegType::String, u"/dev/ttyUSB1"}}));
        {
            TForm8 form;
            try {
                // Called directly, so the exception reaches this test. The second form below is
                // activated by the window system, where the same error ends in a box.
                form.FormActivate(&form);
                QFAIL("no error");
            } catch (const std::exception &e) {
                QCOMPARE(QString(e.what()), QString("Invalid data type for 'Odd'"));
            }
            // This form is never shown, so no paint has changed the limit to the 13 seen in
            // filledOnceAtFirstActivation. Finding 18 after the exception shows that it is set
            // before the bad value is read.
            QCOMPARE(form.ant_linjer, 18);
            // Ports are added as they are read: ttyUSB0 is already in the list when "Odd" throws,
            // and ttyUSB1 is never reached.
            QCOMPARE(comboItems(form.ComboBox1), QStringList{"/dev/ttyUSB0"});
        }
        ModalWatcher watcher;
        TForm8 form;
        form.show();
        form.activateWindow();
        QTRY_COMPARE(watcher.boxTexts, QStringList{"Invalid data type for 'Odd'"});
        QCOMPARE(comboItems(form.ComboBox1), QStringList{"/dev/ttyUSB0"});
    }
};

// The forms are widgets and need the QApplication that this macro creates when Qt Widgets is in
// use.
QTEST_MAIN(TestPortList)
#include "tst_portlist.moc"
