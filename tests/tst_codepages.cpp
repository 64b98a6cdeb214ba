// Whatever the locale's code page, the file holds the device's bytes
// exactly: each row records random bytes through the real window, component
// and file in a child run under that locale.
#include "comport.h"
#include "pseudoterminal.h"
#include "support.h"

#include <QTemporaryDir>

#include <clocale>
#include <memory>
#include <random>
#include <string_view>

namespace {

// Lines of every byte but the line ends, of every length up to a few
// hundred, after the sequences seen to go wrong in the code pages that
// hold a character back or spell one character two ways.
QByteArrayList randomLines(unsigned seed)
{
    QByteArrayList lines{"\xf9\xec\xe5\xed", "xin chao", "\xa4\xa5\xab\xa9", "\xa2\x7e", "\x88\x62\x88\x64", ""};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(0, 300), byte(0, 253);
    for (int i = 0; i < 300; ++i) {
        QByteArray line;
        for (int n = length(rng); n > 0; --n) {
            const int b = byte(rng);
            line += char(b + (b >= '\n') + (b >= '\r' - 1)); // never LF or CR
        }
        lines << line;
    }
    return lines;
}

QByteArray asRecorded(const QByteArrayList &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + "\r\n";
    return out;
}

// The child: records what `input` holds from a pseudo-terminal into
// `output`, and ends with Lukk, which writes every line received.
int record(const QString &input, const QString &output)
{
    std::setlocale(LC_ALL, "");
    comport::registerComPort();
    Pty pty;
    auto form = std::make_unique<TForm8>();
    Form8 = form.get();
    form->show();
    const QByteArray bytes = fileBytes(input);
    chooseAndStart(*form, QString::fromStdString(pty.path()), "115200", output);
    if (!T || !pty.write(bytes.toStdString()))
        return 2;
    // Once the port has nothing left unread, Lukk writes every line.
    if (!QTest::qWaitFor([&] { return pty.queuedInput() == 0; }, 20000))
        return 3;
    form->close();
    form.reset();
    Form8 = nullptr;
    return 0;
}

} // namespace

class TestCodePages : public QObject {
    Q_OBJECT

    QTemporaryDir m_locales;

private slots:
    void initTestCase()
    {
        // Made here, so the machine needs no locales of its own.
        const QStringList wanted{"he_IL CP1255",     "vi_VN TCVN5712-1", "hy_AM ARMSCII-8", "zh_HK BIG5-HKSCS",
                                 "nb_NO ISO-8859-1", "zh_CN GB18030",    "zh_TW EUC-TW",    "ja_JP SHIFT_JIS"};
        for (const QString &w : wanted) {
            const QString name = w.section(' ', 0, 0) + "." + w.section(' ', 1, 1);
            QProcess localedef;
            localedef.setProcessChannelMode(QProcess::MergedChannels);
            // -c: some of these are not ASCII compatible, which is the point.
            localedef.start("localedef", {"-c", "--no-warnings=ascii", "-i", w.section(' ', 0, 0), "-f",
                                          w.section(' ', 1, 1), m_locales.filePath(name)});
            QVERIFY2(localedef.waitForFinished(120000), qPrintable(name));
            QVERIFY2(
                QFileInfo(m_locales.filePath(name)).isDir(),
                qPrintable("localedef (Debian package locales) could not make " + name + ": " + localedef.readAll()));
        }
    }

    void deviceBytesInEveryCodePage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("UTF-8") << "C.UTF-8";
        QTest::newRow("ISO-8859-1") << "nb_NO.ISO-8859-1";
        QTest::newRow("C") << "C";
        QTest::newRow("GB18030") << "zh_CN.GB18030";
        QTest::newRow("EUC-TW") << "zh_TW.EUC-TW";
        QTest::newRow("SHIFT_JIS") << "ja_JP.SHIFT_JIS";
        QTest::newRow("CP1255: holds a letter back for its points") << "he_IL.CP1255";
        QTest::newRow("TCVN: holds a letter back for its accents") << "vi_VN.TCVN5712-1";
        QTest::newRow("ARMSCII-8: two bytes for one character") << "hy_AM.ARMSCII-8";
        QTest::newRow("BIG5-HKSCS: both at once") << "zh_HK.BIG5-HKSCS";
    }
    void deviceBytesInEveryCodePage()
    {
        QFETCH(QString, locale);
        QTemporaryDir dir;
        const QByteArrayList lines = randomLines(qHash(locale));
        const QString input = dir.filePath("sent"), output = dir.filePath("recorded.csv");
        QVERIFY(writeFile(input, asRecorded(lines)));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", locale);
        env.insert("LOCPATH", m_locales.path());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--record", input, output});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);

        const QByteArray recorded = fileBytes(output);
        if (recorded != asRecorded(lines)) {
            const QByteArrayList got = recorded.split('\n');
            for (int i = 0; i < lines.size(); ++i)
                QVERIFY2(i < got.size() && got[i] == lines[i] + "\r",
                         qPrintable(QString("line %1: sent %2, recorded %3")
                                        .arg(i)
                                        .arg(QString::fromLatin1(lines[i].toHex(' ')))
                                        .arg(i < got.size() ? QString::fromLatin1(got[i].toHex(' ')) : "nothing")));
            QCOMPARE(recorded, asRecorded(lines));
        }
    }
};

int main(int argc, char **argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--record") {
        QApplication app(argc, argv);
        return record(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    QApplication app(argc, argv);
    TestCodePages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_codepages.moc"
