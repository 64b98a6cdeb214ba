// The three choices, the check, Start and Stopp, with a scripted component.
#include "Unit8.h"
#include "exceptions.h"
#include "fakecomport.h"
#include "support.h"
#include "textfile.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

using ACOMPORTLib_TLB::CLASS_ComPort;

namespace {

// The texts are collected from the top row down, so a compare against the result checks the order
// of the lines as well as their content.
QStringList listItems(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Turns the outcome of a call into one string: the text of the std::exception it throws, or "<no
// error>", so a call that wrongly succeeds shows up in the compare as that marker. An exception of
// another kind passes through.
QString messageOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return "<no error>";
}

// One notch of the mouse wheel over `box`.
void wheel(QWidget *box, int delta)
{
    const QPoint at = box->rect().center();
    QWheelEvent e(at, box->mapToGlobal(at), {}, {0, delta}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &e);
}

// Whether some opening for writing holds the file.
bool held(const QString &path)
{
    // The probe opens with append and not rewrite because it must leave the content alone: the
    // tests compare the bytes of the same file afterwards. If the opening succeeds, f goes out of
    // scope at the return and gives the file up again.
    platform::TextFile f;
    f.assign(path.toStdString(), "UTF-8");
    try {
        f.append();
    } catch (const platform::EInOutError &e) {
        // Code 32 is what a file held by another writer raises. Any other code, such as 2 for a
        // missing file, counts as not held.
        return e.ErrorCode == 32;
    }
    return false;
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm8> form;
    std::vector<std::shared_ptr<FakeComPort>> fakes;      // one per Start, newest last
    // Weak, so that this list keeps no component alive: startFails drops the strong references in
    // fakes and then expects the entries here to have expired.
    std::vector<std::weak_ptr<platform::ComObject>> made; // every component, whatever its class
    // Set by a test before Start to prepare the components made from then on; while it is empty,
    // fakes are handed out as constructed.
    std::function<void(FakeComPort &)> script;

    QString path(const QString &name) const { return dir->filePath(name); }

    void choose(const QString &port, const QString &speed, const QString &file)
    {
        form->ComboBox1->setTextQuietly(port);
        form->ComboBox2->setTextQuietly(speed);
        form->SaveDialog1->Choose(file);
        form->ComboBox1Change(nullptr);
    }

    // Calls the click handler directly, so an exception from Start reaches the caller. The
    // reference stays valid when later Starts add to fakes, because the vector moves shared_ptrs
    // and not the components. Start must have made a component, or back() has nothing to return.
    FakeComPort &startCapture()
    {
        form->Button2Click(form->Button2);
        return *fakes.back();
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        // Relative names resolve against the current folder, so a file made by mistake under a
        // caption such as "Velg filnavn" lands here, where the tests look for it.
        QDir::setCurrent(dir->path());
        fakes.clear();
        made.clear();
        script = nullptr;
        // Registered anew for each test and data row, because startFails removes the class or puts
        // another factory in its place.
        platform::registerClass(CLASS_ComPort, [this] {
            auto fake = std::make_shared<FakeComPort>();
            // The script runs before the component is handed over, so a scripted failure is in
            // force from the form's first call.
            if (script)
                script(*fake);
            fakes.push_back(fake);
            made.push_back(fake);
            return fake;
        });
        QVERIFY(showMainWindow(form));
    }
    void cleanup()
    {
        // The window goes first because closing it ends the captures, and their files lie in the
        // folder that dir.reset() removes.
        closeMainWindow(form);
        QVERIFY(!T);
        // The process has to leave the folder before it is removed, or its current folder would no
        // longer exist.
        QDir::setCurrent(QDir::tempPath());
        dir.reset();
    }

    // Port, then speed, then file: the first two enable Start and touch no
    // file; the file choice empties the file, once.
    void choicesInOrder()
    {
        ModalWatcher watcher;
        const QString file = path("out.csv");
        QVERIFY(writeFile(file, "old\r\n"));
        form->ComboBox1->setFocus();
        form->ComboBox1->lineEdit()->selectAll();
        QTest::keyClicks(form->ComboBox1->lineEdit(), "/dev/ttyUSB0");
        QTRY_VERIFY(form->Button2->isEnabled());
        form->ComboBox2->setFocus();
        form->ComboBox2->lineEdit()->selectAll();
        QTest::keyClicks(form->ComboBox2->lineEdit(), "96");
        QTest::qWait(20);
        QCOMPARE(fileBytes(file), QByteArray("old\r\n"));
        // Nor is a file prepared under the button's caption.
        QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"out.csv"});

        watcher.fileToChoose = file;
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTRY_COMPARE(fileBytes(file), QByteArray());
        QCOMPARE(form->SaveDialog1->FileName, file);
        QCOMPARE(form->panelText(), file);
        QVERIFY(watcher.boxTexts.isEmpty());

        // One more character in the speed field runs the check, which
        // leaves the file alone now.
        QVERIFY(writeFile(file, "more\r\n"));
        form->Button2->setEnabled(false);
        form->ComboBox2->setFocus();
        QTest::keyClick(form->ComboBox2->lineEdit(), Qt::Key_End);
        QTest::keyClick(form->ComboBox2->lineEdit(), '0');
        QTRY_VERIFY(form->Button2->isEnabled());
        QCOMPARE(form->ComboBox2->currentText(), QString("96000"));
        QCOMPARE(fileBytes(file), QByteArray("more\r\n"));
    }

    // A step through the speeds with a key or the wheel is a choice like
    // typing: it runs the check, which enables Start.
    void stepsThroughTheListRunTheCheck()
    {
        QVERIFY(activate(form.get()));
        platform::TComboBox *speed = form->ComboBox2;
        speed->setFocus();
        pressKey(Qt::Key_Down);
        QCOMPARE(speed->currentText(), QString("9600"));
        QVERIFY(form->Button2->isEnabled());
        form->Button2->setEnabled(false);
        wheel(speed, -120);
        QCOMPARE(speed->currentText(), QString("14400"));
        QVERIFY(form->Button2->isEnabled());
        form->Button2->setEnabled(false);
        pressKey(Qt::Key_Up);
        QCOMPARE(speed->currentText(), QString("9600"));
        QVERIFY(form->Button2->isEnabled());
        // At the top of the list a step changes nothing, and runs nothing.
        form->Button2->setEnabled(false);
        wheel(speed, 120);
        pressKey(Qt::Key_Up);
        QTest::qWait(20);
        QCOMPARE(speed->currentText(), QString("9600"));
        QVERIFY(!form->Button2->isEnabled());
    }

    // A recording just made survives the ordinary touches that follow it:
    // the file is emptied once for each file chosen with OK, never by a
    // Cancel or a change of port or speed; Start appends.
    void aRecordingSurvivesLaterTouches_data()
    {
        QTest::addColumn<QString>("touch");
        QTest::addColumn<bool>("emptied");
        QTest::newRow("Velg filnavn, then Cancel") << "cancel" << false;
        QTest::newRow("a wheel turn over Baudrate") << "wheel" << false;
        QTest::newRow("a character typed into Comport") << "type port" << false;
        QTest::newRow("a character deleted in Baudrate") << "delete speed" << false;
        QTest::newRow("the same file chosen anew with OK") << "ok" << true;
    }
    void aRecordingSurvivesLaterTouches()
    {
        QFETCH(QString, touch);
        QFETCH(bool, emptied);
        ModalWatcher watcher;
        const QString file = path("out.csv");
        choose("/dev/ttyTEST", "4800", file);
        FakeComPort &port = startCapture();
        port.pushLine(u"A");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        form->Button3Click(nullptr);
        port.pushLine(u"B");
        QTRY_VERIFY(T->harEndt());
        const QByteArray recorded("A\r\nB\r\n");
        QCOMPARE(fileBytes(file), recorded);
        const QString status = form->panelText();

        if (touch == "cancel" || touch == "ok") {
            watcher.fileToChoose = touch == "ok" ? file : QString();
            QTest::mouseClick(form->Button1, Qt::LeftButton);
            QTRY_COMPARE(watcher.fileDialogs, 1);
        } else if (touch == "wheel") {
            wheel(form->ComboBox2, -120);
            QCOMPARE(form->ComboBox2->currentText(), QString("9600"));
            QCOMPARE(form->panelText(), status);
        } else {
            platform::TComboBox *box = touch == "type port" ? form->ComboBox1 : form->ComboBox2;
            box->setFocus();
            QTest::keyClick(box->lineEdit(), Qt::Key_End);
            QTest::keyClick(box->lineEdit(), touch == "type port" ? Qt::Key_X : Qt::Key_Backspace);
        }
        QVERIFY(watcher.boxTexts.isEmpty());
        QCOMPARE(fileBytes(file), emptied ? QByteArray() : recorded);

        // Start goes on into the same file.
        form->ComboBox1->setTextQuietly("/dev/ttyTEST");
        FakeComPort &again = startCapture();
        again.pushLine(u"C");
        QTRY_COMPARE(form->ListBox1->count(), 3);
        form->Button3Click(nullptr);
        again.pushLine(u"D");
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), (emptied ? QByteArray() : recorded) + "C\r\nD\r\n");
    }

    void cancelledDialogKeepsTheName()
    {
        ModalWatcher watcher;
        // "Velg filnavn" is the text that stands for no file chosen. The check still enables Start
        // for port and speed, but must make no file of that name, with or without the default
        // extension.
        choose("/dev/x", "9600", "Velg filnavn");
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTRY_COMPARE(watcher.fileDialogs, 1);
        QCOMPARE(form->SaveDialog1->FileName, QString("Velg filnavn"));
        QCOMPARE(form->panelText(), QString("Velg filnavn"));
        QVERIFY(form->Button2->isEnabled());
        QVERIFY(!QFile::exists(path("Velg filnavn")));
        QVERIFY(!QFile::exists(path("Velg filnavn.CSV")));
    }

    // What is typed in the dialog's name box is the name, character for
    // character, with the default extension when it has none; files of
    // names Qt's own dialog would have made of it are left alone.
    void typedName_data()
    {
        QTest::addColumn<QStringList>("typed"); // each followed by Enter; %1 is the folder
        QTest::addColumn<QString>("file");
        QTest::newRow("plain name gets the default extension") << QStringList{"logg"} << "logg.CSV";
        QTest::newRow("extension kept") << QStringList{"logg.txt"} << "logg.txt";
        QTest::newRow("double quote inside") << QStringList{"size 3\" pipe.csv"} << "size 3\" pipe.csv";
        QTest::newRow("in double quotes") << QStringList{"\"quoted\""} << "\"quoted\".CSV";
        QTest::newRow("leading space") << QStringList{" logg.csv"} << " logg.csv";
        QTest::newRow("letters beyond ASCII") << QStringList{"måling Ø"} << "måling Ø.CSV";
        QTest::newRow("absolute path") << QStringList{"%1/sub/abs"} << "sub/abs.CSV";
        // "sub" names a folder, so the dialog goes into it and stays open; "inne" is then typed
        // there and becomes sub/inne.CSV.
        QTest::newRow("existing folder is gone into") << QStringList{"sub", "inne"} << "sub/inne.CSV";
        QTest::newRow("tilde is a name too") << QStringList{"~root"} << "~root.CSV";
        // The name set by choose stays. Its file is empty because choose has already run the check
        // on it, so the common compares in typedName hold for this row too.
        QTest::newRow("folder that does not exist: nothing chosen") << QStringList{"nosuch/"} << "earlier.csv";
    }
    void typedName()
    {
        QFETCH(QStringList, typed);
        QFETCH(QString, file);
        QVERIFY(QDir(dir->path()).mkdir("sub"));
        // Names a wrong reading would produce: stripped quotes give quoted.CSV, a split at the
        // quote gives " pipe.csv", a forgotten extension gives logg, and an extension put on the
        // folder gives sub.CSV. Choosing one of them would empty it, which the last loop would
        // notice.
        const QStringList bystanders{"quoted.CSV", " pipe.csv", "logg", "sub.CSV"};
        for (const QString &b : bystanders)
            QVERIFY(writeFile(path(b), "keep\r\n"));
        ModalWatcher watcher;
        for (const QString &t : typed)
            watcher.namesToType << QString(t).replace("%1", dir->path());
        choose("/dev/x", "9600", path("earlier.csv"));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTRY_COMPARE(watcher.fileDialogs, 1);
        QCOMPARE(form->SaveDialog1->FileName, path(file));
        QCOMPARE(fileBytes(path(file)), QByteArray());
        for (const QString &b : bystanders)
            QCOMPARE(fileBytes(path(b)), QByteArray("keep\r\n"));
    }

    // The whole road with the keyboard alone: Tab from control to control,
    // the port typed, the speed picked with the arrow key, Enter on the
    // buttons and in the save dialog.
    void keyboardAlone()
    {
        ModalWatcher watcher;
        QVERIFY(activate(form.get()));
        const auto focusOn = [](QWidget *w) { return QApplication::focusWidget() == w; };
        QVERIFY(focusOn(form->ListBox1));
        pressKey(Qt::Key_Tab);
        QVERIFY(focusOn(form->ComboBox1));
        typeText("/dev/ttyKEYS");
        // Start is a stop on this way only because typing the port has enabled it. Tab passes over
        // disabled widgets, so Stopp is not met here.
        for (QWidget *next : std::initializer_list<QWidget *>{form->Button1, form->Button2, form->ComboBox2}) {
            pressKey(Qt::Key_Tab);
            QVERIFY(focusOn(next));
        }
        pressKey(Qt::Key_Down);
        pressKey(Qt::Key_Down);
        QCOMPARE(form->ComboBox2->currentText(), QString("14400"));
        pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
        pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(focusOn(form->Button1));

        const QString file = path("keys.CSV");
        watcher.namesToType << dir->filePath("keys");
        pressKey(Qt::Key_Return);
        QCOMPARE(watcher.fileDialogs, 1);
        QCOMPARE(form->SaveDialog1->FileName, file);
        QCOMPARE(fileBytes(file), QByteArray());
        QVERIFY(activate(form.get()));
        QVERIFY(focusOn(form->Button1));

        pressKey(Qt::Key_Tab);
        QVERIFY(focusOn(form->Button2));
        pressKey(Qt::Key_Return);
        QVERIFY(T);
        FakeComPort &port = *fakes.back();
        QCOMPARE(QString::fromStdU16String(port.device), QString("/dev/ttyKEYS"));
        QCOMPARE(port.baudRate, 14400);
        port.pushLine(u"A");
        port.pushLine(u"B");
        QTRY_COMPARE(listItems(form->ListBox1), QStringList({"A", "B"}));

        // Start, disabled, has handed the focus on to Stopp.
        QVERIFY(focusOn(form->Button3));
        // The keypad's Enter must press a button as Return does. Stopp is disabled at once, but
        // the worker ends only with the next line, so C, pushed afterwards, is still written.
        pressKey(Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(!form->Button3->isEnabled());
        port.pushLine(u"C");
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray("A\r\nB\r\nC\r\n"));

        // Stopp had the focus when it was disabled, so the focus has moved on to the speed.
        QVERIFY(focusOn(form->ComboBox2));
        pressKey(Qt::Key_Tab);
        QVERIFY(focusOn(form->Button4));
        pressKey(Qt::Key_Return);
        QTRY_VERIFY(!form->isVisible());
        QVERIFY(watcher.boxTexts.isEmpty());
    }

    void startFails_data()
    {
        QTest::addColumn<QString>("speed");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<QString>("component"); // how the component misbehaves
        QTest::addColumn<QString>("message");
        QTest::newRow("no file chosen and none named so") << "9600" << false << ""
                                                          << "The specified file was not found";
        QTest::newRow("speed not chosen") << "-- Velg hastighet" << true << ""
                                          << "'-- Velg hastighet' is not a valid integer value";
        QTest::newRow("speed with a trailing letter") << "9600x" << true << ""
                                                      << "'9600x' is not a valid integer value";
        QTest::newRow("speed beyond 32 bits") << "2147483648" << true << ""
                                              << "'2147483648' is not a valid integer value";
        QTest::newRow("component not registered")
            << "9600" << true << "unregistered"
            << "Class not registered, ClassID: {07ECB42B-322A-40B9-A8A9-3815AF3C4F60}";
        QTest::newRow("object without the interface") << "9600" << true << "no interface"
                                                      << "Interface not supported";
        QTest::newRow("a call fails with a text") << "9600" << true << "BaudRate"
                                                  << "BaudRate refused";
        QTest::newRow("a call fails without a text") << "9600" << true << "Open"
                                                     << "Unspecified error";
        QTest::newRow("a call fails once the port is open") << "9600" << true << "LastError"
                                                            << "LastError refused";
    }
    void startFails()
    {
        QFETCH(QString, speed);
        QFETCH(bool, withFile);
        QFETCH(QString, component);
        QFETCH(QString, message);
        const QString file = withFile ? path("out.csv") : QString("Velg filnavn");
        if (withFile)
            QVERIFY(writeFile(file, "kept\r\n"));
        if (component == "unregistered")
            platform::unregisterClass(CLASS_ComPort);
        else if (component == "no interface")
            platform::registerClass(CLASS_ComPort, [this] {
                auto object = std::make_shared<platform::ComObject>();
                made.push_back(object);
                return object;
            });
        else if (!component.isEmpty())
            script = [component](FakeComPort &f) {
                f.failingMember = component.toStdString();
                if (component != "Open")
                    f.failingText = component.toStdU16String() + u" refused. . ";
            };
        form->ComboBox1->setTextQuietly("/dev/x");
        form->ComboBox2->setTextQuietly(speed);
        form->SaveDialog1->Choose(file);
        form->Button2->setEnabled(true);

        QCOMPARE(messageOf([&] { form->Button2Click(form->Button2); }), message);
        QVERIFY(!T);
        QVERIFY(form->Button2->isEnabled());
        QVERIFY(!form->Button3->isEnabled());
        if (withFile) {
            QVERIFY(!held(file));
            QCOMPARE(fileBytes(file), QByteArray("kept\r\n"));
        }
        // Every component made is released, so none stays open. The file
        // is opened first: without it no component is made.
        fakes.clear();
        QCOMPARE(made.size(), std::size_t(withFile && component != "unregistered" ? 1 : 0));
        for (const auto &m : made)
            QVERIFY(m.expired());
    }

    void startAndStop()
    {
        const QString file = path("out.csv");
        choose("/dev/ttyTEST", "14400", file);
        FakeComPort &port = startCapture();
        QVERIFY(T);
        QVERIFY(!form->Button2->isEnabled());
        QVERIFY(form->Button3->isEnabled());
        QCOMPARE(QString::fromStdU16String(port.device), QString("/dev/ttyTEST"));
        QCOMPARE(port.baudRate, 14400);
        QCOMPARE(port.flowControlsOff, 5);
        QVERIFY(port.opened);
        QCOMPARE(form->panelText(), "Data lagret i " + file + " fra /dev/ttyTEST med hastighet 14400");

        // The empty line counts like the others: it must show as an empty row and reach the file
        // as a bare CR LF.
        port.pushLine(u"A");
        port.pushLine(u"");
        port.pushLine(u"B");
        QTRY_COMPARE(listItems(form->ListBox1), QStringList({"A", "", "B"}));

        form->Button3Click(form->Button3);
        QVERIFY(form->Button2->isEnabled());
        QVERIFY(!form->Button3->isEnabled());
        // The worker ends only once the next line has come and been written.
        QTest::qWait(50);
        QVERIFY(!T->harEndt());
        QVERIFY(held(file));
        port.pushLine(u"C");
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray("A\r\n\r\nB\r\nC\r\n"));
        QTRY_COMPARE(listItems(form->ListBox1), QStringList({"A", "", "B", "C"}));
        QVERIFY(port.closed);
        QVERIFY(!held(file));
    }

    void portThatWillNotOpen()
    {
        script = [](FakeComPort &f) {
            f.openError = 2;
            f.openErrorText = u"Cannot open /dev/ttyNONE: No such file or directory";
        };
        const QString file = path("out.csv");
        choose("/dev/ttyNONE", "9600", file);
        startCapture();
        QCOMPARE(listItems(form->ListBox1), QStringList{"Cannot open /dev/ttyNONE: No such file or directory"});
        // Nothing records: Start stays, Stopp has nothing to stop, the file
        // is free, and the status bar has no stop to tell of.
        QVERIFY(!T);
        QVERIFY(form->Button2->isEnabled());
        QVERIFY(!form->Button3->isEnabled());
        QVERIFY(!held(file));
        QTest::qWait(100);
        QCOMPARE(form->panelText(), QString("Velg port, hastighet og fil"));
    }

    // A Start whose port does not open, while a recording runs (a new file
    // chosen meanwhile enabled Start): the running recording stays the one
    // that Stopp stops and the one the status bar speaks for.
    void failedStartBesideARecording()
    {
        const QString a = path("a.csv");
        choose("/dev/ttyA", "9600", a);
        FakeComPort &running = startCapture();
        const std::shared_ptr<TGPS_thread> first = T;
        const QString recording = form->panelText();
        script = [](FakeComPort &f) {
            f.openError = 4;
            f.openErrorText = u"Cannot open serial port /dev/ttyA: it is in use.";
        };
        choose("/dev/ttyA", "9600", path("b.csv"));
        QVERIFY(form->Button2->isEnabled());
        startCapture();
        // Said as the window knows it, not as the component guesses it.
        QCOMPARE(listItems(form->ListBox1),
                 QStringList{"Cannot open serial port /dev/ttyA: a recording in this program is reading from it."});
        QCOMPARE(T, first);
        QVERIFY(form->Button3->isEnabled());
        QTest::qWait(100);
        QCOMPARE(form->panelText(), recording);
        running.pushLine(u"a1");
        QTRY_COMPARE(form->ListBox1->count(), 2);
        form->Button3Click(nullptr);
        running.pushLine(u"a2");
        QTRY_VERIFY(first->harEndt());
        QCOMPARE(fileBytes(a), QByteArray("a1\r\na2\r\n"));
    }

    // A capture that ends on an error says so, and the buttons say that
    // nothing records any more; an older capture ending so leaves the
    // buttons and the status bar of the newer one alone.
    void readFailureEndsTheCapture()
    {
        choose("/dev/ttyTEST", "9600", path("older.csv"));
        FakeComPort &older = startCapture();
        const QString file = path("out.csv");
        choose("/dev/ttyTEST2", "9600", file);
        FakeComPort &port = startCapture();
        const QString recording = form->panelText();
        const std::shared_ptr<TGPS_thread> newer = T;
        older.failReads(u"The device /dev/ttyTEST is gone. ");
        QTRY_VERIFY(older.closed);
        QTest::qWait(100);
        QCOMPARE(form->panelText(), recording);
        QVERIFY(!form->Button2->isEnabled());
        QVERIFY(form->Button3->isEnabled());

        port.pushLine(u"first");
        port.failReads(u"The device /dev/ttyTEST2 is gone. ");
        QTRY_VERIFY(T->harEndt());
        QTRY_COMPARE(form->panelText(), QString("Opptaket stoppet: The device /dev/ttyTEST2 is gone"));
        QCOMPARE(fileBytes(file), QByteArray("first\r\n"));
        QTRY_VERIFY(form->Button2->isEnabled());
        QVERIFY(!form->Button3->isEnabled());
        form->Button3Click(nullptr); // harmless on a worker that has ended
        // A new capture into the same file works.
        FakeComPort &again = startCapture();
        QVERIFY(form->Button3->isEnabled());
        form->Button3Click(nullptr);
        again.pushLine(u"second");
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray("first\r\nsecond\r\n"));
    }

    // The status bar speaks for the newest recording: an older one's
    // waiting, stopping or going on is not told over it; its lost lines are.
    void statusBarSpeaksForTheNewest_data()
    {
        QTest::addColumn<bool>("olderStopped");
        QTest::addColumn<QString>("happens"); // to the older recording
        QTest::addColumn<QString>("shown");   // %1: the older's file; empty: the newer's own text
        QTest::newRow("its port goes while it waits for its last line") << true << "port gone"
                                                                        << "";
        QTest::newRow("its port goes while it records") << false << "port gone"
                                                        << "";
        QTest::newRow("its port comes back") << false << "port back"
                                             << "";
        QTest::newRow("its reads fail") << false << "read fails"
                                        << "";
        QTest::newRow("its file is deleted") << false << "file gone"
                                             << "Opptaket stoppet: %1 er borte (slettet, flyttet eller avmontert)";
    }
    void statusBarSpeaksForTheNewest()
    {
        QFETCH(bool, olderStopped);
        QFETCH(QString, happens);
        QFETCH(QString, shown);
        const QString a = path("a.csv");
        choose("/dev/ttyA", "9600", a);
        FakeComPort &older = startCapture();
        older.pushLine(u"a1");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        if (olderStopped)
            form->Button3Click(nullptr);
        choose("/dev/ttyB", "9600", path("b.csv"));
        FakeComPort &newer = startCapture();
        const QString recording = form->panelText();
        newer.pushLine(u"b1");
        QTRY_COMPARE(form->ListBox1->count(), 2);

        if (happens == "port gone" || happens == "port back") {
            older.goAway();
            QTRY_COMPARE(fileBytes(a), QByteArray("a1\r\n")); // written at once, as it went
            if (happens == "port back")
                older.comeBack();
        } else if (happens == "read fails") {
            older.failReads(u"Cannot read. ");
            QTRY_VERIFY(older.closed);
        } else {
            QVERIFY(QFile::remove(a));
        }
        if (shown.isEmpty()) {
            QTest::qWait(1500); // a look at the file comes once a second
            QCOMPARE(form->panelText(), recording);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(form->panelText(), shown.arg(a), 5000);
        }
        // The newer goes on, and says so.
        newer.goAway();
        QTRY_VERIFY2(form->panelText().startsWith("Venter på /dev/ttyB (borte siden "), qPrintable(form->panelText()));
    }

    // Lines that came in just before the device went away reach the file
    // while the recording waits for it, not hours later; Stopp then ends
    // the wait at once.
    void linesBeforeThePortWentAreWritten()
    {
        const QString file = path("out.csv");
        choose("/dev/ttyTEST", "9600", file);
        FakeComPort &port = startCapture();
        for (int i = 0; i < 3; ++i)
            port.pushLine(std::u16string(100, char16_t(u'a' + i)));
        port.goAway();
        QTRY_VERIFY2(form->panelText().startsWith("Venter på /dev/ttyTEST (borte siden "),
                     qPrintable(form->panelText()));
        QTRY_COMPARE(fileBytes(file).size(), 306); // the block not yet full too
        form->Button3Click(nullptr);
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file).size(), 306);
    }

    // Stopp, then at once Start on the same file: the old worker still holds
    // it while it waits for its last line.
    void stopThenStartOnTheSameFile()
    {
        const QString file = path("out.csv");
        choose("/dev/ttyTEST", "9600", file);
        FakeComPort &first = startCapture();
        std::shared_ptr<TGPS_thread> old = T;
        form->Button3Click(nullptr);
        QCOMPARE(messageOf([&] { form->Button2Click(nullptr); }), QString("I/O error 32"));
        QCOMPARE(T, old);
        QVERIFY(form->Button2->isEnabled());

        // And the file chosen anew while a capture holds it: not emptied,
        // and not emptied later either, by a check that comes after the
        // capture has ended.
        first.pushLine(u"x");
        QTRY_VERIFY(old->harEndt());
        FakeComPort &second = startCapture();
        second.pushLine(u"y");
        QTRY_COMPARE(form->ListBox1->count(), 2);
        form->SaveDialog1->Choose(file);
        QCOMPARE(messageOf([&] { form->ComboBox1Change(nullptr); }), QString("I/O error 32"));
        QCOMPARE(messageOf([&] { form->ComboBox1Change(nullptr); }), QString("<no error>"));
        form->Button3Click(nullptr);
        second.pushLine(u"z");
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), QByteArray("x\r\ny\r\nz\r\n"));
    }

    // A new file during a capture: two captures side by side; Stopp reaches
    // the newer; closing the window ends both with every line on disk.
    void twoCapturesSideBySide()
    {
        const QString a = path("a.csv"), b = path("b.csv");
        choose("/dev/ttyA", "9600", a);
        FakeComPort &portA = startCapture();
        portA.pushLine(u"a1");
        QTRY_COMPARE(form->ListBox1->count(), 1);
        form->SaveDialog1->Choose(b);
        form->ComboBox1->setTextQuietly("/dev/ttyB");
        form->ComboBox1Change(nullptr);
        QVERIFY(form->Button2->isEnabled());
        QCOMPARE(fileBytes(b), QByteArray());
        FakeComPort &portB = startCapture();
        portB.pushLine(u"b1");
        QTRY_COMPARE(form->ListBox1->count(), 2);
        form->Button3Click(nullptr);
        portB.pushLine(u"b2");
        QTRY_VERIFY(T->harEndt());
        portA.pushLine(u"a2");
        QTRY_COMPARE(listItems(form->ListBox1), QStringList({"a1", "b1", "b2", "a2"}));
        portA.pushLine(u"a3");
        form->close();
        QVERIFY(!T);
        QCOMPARE(fileBytes(a), QByteArray("a1\r\na2\r\na3\r\n"));
        QCOMPARE(fileBytes(b), QByteArray("b1\r\nb2\r\n"));
    }
};

// Supplies a main with the QApplication that widgets need. The class is defined in a .cpp file, so
// its moc output has to be included after it.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
