// The file's 128-byte blocks: while lines stream in the file may hold back
// less than a block, and only until the port has more to say or falls
// silent. Lines that came together may have their blocks written together.

#include "capturefixture.h"

#include <QFileInfo>
#include <QListWidget>
#include <QTimer>

#include <memory>

class TestBlocks : public QObject, CaptureFixture {
    Q_OBJECT

    QString file;

private slots:
    void initTestCase() { prepareSuite(); }
    void init()
    {
        openTest();
        file = dir->filePath("out.csv");
    }
    void cleanup() { closeTest(); }

    void burstReachesTheFileInWholeBlocks_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<QByteArray>("unfinished"); // after the last ending
        // CR LF last: the LF still unread must not count as another line.
        QTest::newRow("CR LF, under one block") << 1 << 40 << QByteArray("\r\n") << QByteArray();
        QTest::newRow("CR LF, a few blocks") << 10 << 49 << QByteArray("\r\n") << QByteArray();
        QTest::newRow("LF, a few blocks") << 10 << 49 << QByteArray("\n") << QByteArray();
        QTest::newRow("CR, a few blocks") << 10 << 49 << QByteArray("\r") << QByteArray();
        QTest::newRow("more than one read") << 400 << 68 << QByteArray("\r\n") << QByteArray();
        QTest::newRow("ends inside a line") << 12 << 30 << QByteArray("\r\n") << QByteArray("half a li");
    }
    void burstReachesTheFileInWholeBlocks()
    {
        QFETCH(int, lines);
        QFETCH(int, length);
        QFETCH(QByteArray, ending);
        QFETCH(QByteArray, unfinished);

        chooseAndStart(*form, QString::fromStdString(pty->path()), "115200", file);
        QVERIFY(T);

        QByteArray burst, expected;
        for (int i = 0; i < lines; ++i) {
            QByteArray line = QByteArray::number(i).rightJustified(length, '.');
            burst += line + ending;
            expected += line + "\r\n";
        }
        burst += unfinished;
        QVERIFY(pty->write(burst.toStdString()));

        const qsizetype full = expected.size() / 128 * 128;
        const QString last = QString::number(lines - 1).rightJustified(length, '.');
        QTRY_COMPARE(lastRow(form->ListBox1), last);
        // The worker now waits for the port: every full block is there, and
        // nothing of the block begun.
        QTRY_COMPARE(QFileInfo(file).size(), full);
        QTest::qWait(50);
        QCOMPARE(fileBytes(file), expected.left(full));
        // Silent for a second, the port has its last lines in the file, and
        // what it has sent of a line not yet ended: a slow device's line
        // does not wait in memory for the next.
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(file), expected + unfinished, 4000);

        form->Button3Click(nullptr);
        QVERIFY(pty->write("end\n"));
        QTRY_VERIFY(T->harEndt());
        QCOMPARE(fileBytes(file), expected + unfinished + "end\r\n");
    }

    // A slow device that is never silent for a second (a balance's short
    // weighings, a few a second or one a second): its lines reach the file
    // within about a second of arriving, not once a block has gathered.
    void slowLinesReachTheFile_data()
    {
        QTest::addColumn<int>("interval"); // ms between lines
        QTest::newRow("a short line every 300 ms") << 300;
        QTest::newRow("a short line every 900 ms") << 900;
    }
    void slowLinesReachTheFile()
    {
        QFETCH(int, interval);
        chooseAndStart(*form, QString::fromStdString(pty->path()), "9600", file);
        QVERIFY(T);
        int sent = 0;
        QTimer device;
        connect(&device, &QTimer::timeout, [&] { pty->write("w" + std::to_string(sent++) + "\n"); });
        device.start(interval);
        // Far less than a block in all: a file of full blocks only holds none.
        for (const char *line : {"w0\r\n", "w4\r\n"}) {
            const int before = sent;
            QTRY_VERIFY_WITH_TIMEOUT(fileBytes(file).contains(line), 4 * interval + 2500);
            QVERIFY(sent > before);
        }
        device.stop();
        form->Button3Click(nullptr);
        QVERIFY(pty->write("end\n"));
        QTRY_VERIFY(T->harEndt());
        QByteArray expected;
        for (int i = 0; i < sent; ++i)
            expected += "w" + QByteArray::number(i) + "\r\n";
        QCOMPARE(fileBytes(file), expected + "end\r\n");
    }

    // Lines buffered without a flush still go out once they make a large
    // amount, in whole blocks; the flush writes every full block; closing
    // writes the rest.
    void bufferedLinesAreBounded()
    {
        platform::TextFile out;
        out.assign(file.toStdString(), "UTF-8");
        out.rewrite();
        QByteArray expected;
        const std::u16string line(98, u'x');
        while (expected.size() < qsizetype(platform::TextFile::kDeferLimit) + 1000) {
            out.bufferLine(line);
            expected += QByteArray(98, 'x') + "\r\n";
            const qint64 size = QFileInfo(file).size();
            QVERIFY(size % 128 == 0);
            QVERIFY(expected.size() - size < qsizetype(platform::TextFile::kDeferLimit));
        }
        QVERIFY(QFileInfo(file).size() > 0);
        out.flushFullBlocks();
        QCOMPARE(fileBytes(file), expected.left(expected.size() / 128 * 128));
        out.close();
        QCOMPARE(fileBytes(file), expected);
    }
};

QTEST_MAIN(TestBlocks)
#include "tst_blocks.moc"
