#include "codepage.h"
#include "convert.h"
#include "ioerror.h"
#include "textfile.h"

#include "pseudoterminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::TextFile;

namespace {

std::u16string_view u16(const QString &text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The lone surrogates that stand for bytes a code page cannot decode.
QString escaped(std::initializer_list<unsigned char> bytes)
{
    QString text;
    for (const unsigned char b : bytes)
        text += QChar(char16_t(0xDC00 + b));
    return text;
}

// The code an operation raises, 0 when it succeeds.
template <class Operation> int ioCode(Operation &&operation)
{
    try {
        operation();
    } catch (const platform::EInOutError &e) {
        return e.ErrorCode;
    }
    return 0;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

bool putContents(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

std::uintmax_t sizeOnDisk(const QString &path)
{
    return std::filesystem::file_size(path.toStdString());
}

// Mounts a small ext4 of its own on `folder` that can be made to fail, as
// ext4 does on a disk error; tmpfs refuses to turn read-only while a file is
// open. Empty when mounted, else why it could not be.
QString mountFailingFileSystem(const QString &image, const QString &folder)
{
    if (::geteuid() != 0)
        return "mounting a file system of its own needs root";
    if (!QFile(image).open(QIODevice::WriteOnly) || !QFile::resize(image, 8 << 20))
        return "no room for the image";
    QProcess mkfs;
    mkfs.start("mkfs.ext4", {"-q", "-F", image});
    if (!mkfs.waitForFinished(60000) || mkfs.exitCode() != 0)
        return "mkfs.ext4 (Debian package e2fsprogs) is needed for a file system that can fail";
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start("mount", {"-o", "loop,errors=remount-ro", image, folder});
    if (!mount.waitForFinished(60000) || mount.exitCode() != 0)
        return "no loop device here: " + mount.readAll().trimmed();
    return {};
}

// The file system fails as on a disk error: from now on it refuses writes
// and syncs.
bool failFileSystem(const QString &folder)
{
    return ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT, "abort") == 0;
}

void open(TextFile &file, const QString &mode)
{
    if (mode == "rewrite")
        file.rewrite();
    else
        file.append();
}

} // namespace

class TstTextFile : public QObject {
    Q_OBJECT

private slots:
    void ioErrors_data();
    void ioErrors();

    void strToInt_data();
    void strToInt();
    void strToIntRejects_data();
    void strToIntRejects();

    void fileForm_data();
    void fileForm();
    void decode_data();
    void decode();
    void deviceBytesReachFileUnchanged_data();
    void deviceBytesReachFileUnchanged();
    void longLineSameBytes_data();
    void longLineSameBytes();

    void fullBlocksReachDiskAtOnce();
    void rewriteStartsEmpty_data();
    void rewriteStartsEmpty();
    void appendKeepsContent();
    void openFails_data();
    void openFails();
    void pathLength_data();
    void pathLength();
    void heldFileRefusesSecondWriter_data();
    void heldFileRefusesSecondWriter();
    void destructorWritesPendingAndUnlocks();
    void failedWriteKeepsEarlierBytes_data();
    void failedWriteKeepsEarlierBytes();
    void syncDue_data();
    void syncDue();
    void syncPatternWhileRecording_data();
    void syncPatternWhileRecording();
    void backgroundSyncRefused();
    void presence_data();
    void presence();

private:
    QTemporaryDir m_dir;
};

void TstTextFile::ioErrors_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    const QString inDir = m_dir.filePath("x.txt");
    const QString notFound = "The specified file was not found";
    QTest::newRow("missing file") << ENOENT << inDir << 2 << notFound;
    QTest::newRow("missing file, bare name") << ENOENT << "x.txt" << 2 << notFound;
    QTest::newRow("missing file, trailing slash") << ENOENT << inDir + "/" << 2 << notFound;
    QTest::newRow("missing folder") << ENOENT << m_dir.filePath("nodir/x.txt") << 3 << "I/O error 3";
    QTest::newRow("a file where a folder should be") << ENOTDIR << inDir << 3 << "I/O error 3";
    QTest::newRow("no permission") << EACCES << inDir << 5 << "File access denied";
    QTest::newRow("a folder") << EISDIR << inDir << 5 << "File access denied";
    QTest::newRow("read-only file system") << EROFS << inDir << 5 << "File access denied";
    QTest::newRow("disk full") << ENOSPC << inDir << 112 << "I/O error 112";
    QTest::newRow("file too big") << EFBIG << inDir << 112 << "I/O error 112";
    QTest::newRow("file held") << EWOULDBLOCK << inDir << 32 << "I/O error 32";
    QTest::newRow("too many open files") << EMFILE << inDir << 4 << "Too many open files";
    QTest::newRow("path too long") << ENAMETOOLONG << inDir << 206 << "I/O error 206";
    QTest::newRow("device gone") << EIO << inDir << 31 << "I/O error 31";
}

void TstTextFile::ioErrors()
{
    QFETCH(int, err);
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QString, message);
    try {
        platform::raiseInOutErrorFromErrno(err, path.toStdString());
        QFAIL("nothing raised");
    } catch (const platform::EInOutError &e) {
        QCOMPARE(e.ErrorCode, code);
        QCOMPARE(QString::fromStdString(e.message()), message);
    }
}

void TstTextFile::strToInt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << QByteArray("9600") << 9600;
    QTest::newRow("negative") << QByteArray("-5") << -5;
    QTest::newRow("plus sign") << QByteArray("+7") << 7;
    QTest::newRow("leading zeros") << QByteArray("007") << 7;
    QTest::newRow("minus zero") << QByteArray("-0") << 0;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("smallest") << QByteArray("-2147483648") << int(-2147483647 - 1);
}

void TstTextFile::strToInt()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    QCOMPARE(platform::StrToInt(text.toStdString()), value);
}

void TstTextFile::strToIntRejects_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("plus only") << QByteArray("+");
    QTest::newRow("minus only") << QByteArray("-");
    QTest::newRow("two signs") << QByteArray("+-5");
    QTest::newRow("leading blank") << QByteArray(" 9600");
    QTest::newRow("trailing blank") << QByteArray("9600 ");
    QTest::newRow("inner blank") << QByteArray("9 600");
    QTest::newRow("tab") << QByteArray("\t9600");
    QTest::newRow("0x hex") << QByteArray("0x2580");
    QTest::newRow("$ hex") << QByteArray("$2580");
    QTest::newRow("decimals") << QByteArray("9600.0");
    QTest::newRow("exponent") << QByteArray("1e4");
    QTest::newRow("arabic-indic digits") << QString::fromUtf16(u"\u0669\u0666").toUtf8();
    QTest::newRow("fullwidth digits") << QString::fromUtf16(u"\uFF19\uFF16").toUtf8();
    QTest::newRow("one past largest") << QByteArray("2147483648");
    QTest::newRow("one below smallest") << QByteArray("-2147483649");
    QTest::newRow("wraps to a small number") << QByteArray("4294967297");
    QTest::newRow("thousand digits") << QByteArray(1000, '9');
}

void TstTextFile::strToIntRejects()
{
    QFETCH(QByteArray, text);
    try {
        platform::StrToInt(text.toStdString());
        QFAIL("accepted");
    } catch (const platform::EConvertError &e) {
        QCOMPARE(QByteArray::fromStdString(e.message()), "'" + text + "' is not a valid integer value");
    }
}

void TstTextFile::fileForm_data()
{
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("bytes");

    const QString high(QChar(char16_t(0xD800)));
    const QString low(QChar(char16_t(0xDC00)));

    QTest::newRow("CR LF after each line") << "ISO-8859-1" << QStringList{"abc", "de"} << QByteArray("abc\r\nde\r\n");
    QTest::newRow("empty line") << "ISO-8859-1" << QStringList{""} << QByteArray("\r\n");
    QTest::newRow("no lines, no bytes") << "ISO-8859-1" << QStringList{} << QByteArray();
    QTest::newRow("single bytes") << "ISO-8859-1" << QStringList{"æøå"} << QByteArray("\xE6\xF8\xE5\r\n");
    QTest::newRow("outside the code page") << "ISO-8859-1" << QStringList{"a€Ωb"} << QByteArray("a??b\r\n");
    QTest::newRow("pair is one character") << "ISO-8859-1" << QStringList{"a😀b"} << QByteArray("a?b\r\n");
    QTest::newRow("lone surrogates") << "ISO-8859-1" << QStringList{"a" + high + "b" + low, "x" + high}
                                     << QByteArray("a?b?\r\nx?\r\n");
    QTest::newRow("tag characters, which iconv drops")
        << "ISO-8859-1" << QStringList{"a\U000E0041\U000E007Fb"} << QByteArray("a??b\r\n");
    QTest::newRow("CP1252") << "CP1252" << QStringList{"€æ"} << QByteArray("\x80\xE6\r\n");
    QTest::newRow("output grows") << "GB18030" << QStringList{QString(300, QChar(u'ß')) + "€"}
                                  << QByteArray("\x81\x30\x89\x38").repeated(300) + "\xA2\xE3\r\n";
    QTest::newRow("UTF-8 unchanged") << "UTF-8" << QStringList{"aæ€😀"} << QByteArray("aæ€😀\r\n");
    QTest::newRow("utf8 spelled otherwise") << "utf8" << QStringList{"æ"} << QByteArray("æ\r\n");
    QTest::newRow("UTF-8 lone surrogates") << "UTF-8" << QStringList{low + "a" + high} << QByteArray("?a?\r\n");
    QTest::newRow("ASCII") << "ANSI_X3.4-1968" << QStringList{"aæ😀b"} << QByteArray("a??b\r\n");
    QTest::newRow("US-ASCII") << "us-ascii" << QStringList{"€x"} << QByteArray("?x\r\n");
    QTest::newRow("unknown code page") << "NO-SUCH-CODEPAGE" << QStringList{"aæ"} << QByteArray("a?\r\n");

    // U+DC80..U+DCFF alone are bytes; next to them, lone surrogates are not,
    // and U+D800 U+DC80 is a pair, the character U+10080.
    const QString escapes = "a" + escaped({0x80, 0xFF}) + QChar(char16_t(0xDC7F)) + QChar(char16_t(0xDD00)) +
                            QChar(char16_t(0xD800)) + QChar(char16_t(0xDC80)) + "b";
    QTest::newRow("escaped bytes, UTF-8") << "UTF-8" << QStringList{escapes}
                                          << QByteArray("a\x80\xFF??\xF0\x90\x82\x80"
                                                        "b\r\n");
    QTest::newRow("escaped bytes, ISO-8859-1")
        << "ISO-8859-1" << QStringList{escapes} << QByteArray("a\x80\xFF???b\r\n");
    QTest::newRow("escaped bytes, ASCII")
        << "ANSI_X3.4-1968" << QStringList{escapes} << QByteArray("a\x80\xFF???b\r\n");
    QTest::newRow("escaped bytes, GB18030") << "GB18030" << QStringList{escapes}
                                            << QByteArray("a\x80\xFF??\x90\x30\x8D\x38"
                                                          "b\r\n");
}

void TstTextFile::fileForm()
{
    QFETCH(QString, codePage);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, bytes);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    TextFile file;
    file.assign(path.toStdString(), codePage.toStdString());
    file.rewrite();
    for (const QString &line : lines)
        file.writeLine(u16(line));
    file.close();
    QCOMPARE(contents(path), bytes);
}

void TstTextFile::decode_data()
{
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("UTF-8") << "UTF-8" << QByteArray("aæ€😀") << "aæ€😀";
    QTest::newRow("UTF-8 invalid byte") << "UTF-8"
                                        << QByteArray("a\xFF"
                                                      "b")
                                        << "a" + escaped({0xFF}) + "b";
    QTest::newRow("UTF-8 cut short") << "UTF-8"
                                     << QByteArray("\xE2\x82"
                                                   "a\xF0\x9F\x98")
                                     << escaped({0xE2, 0x82}) + "a" + escaped({0xF0, 0x9F, 0x98});
    QTest::newRow("UTF-8 overlong") << "UTF-8" << QByteArray("\xC0\xAF") << escaped({0xC0, 0xAF});
    QTest::newRow("UTF-8 surrogate") << "UTF-8" << QByteArray("\xED\xA0\x80") << escaped({0xED, 0xA0, 0x80});
    QTest::newRow("UTF-8 lead byte before a valid character")
        << "UTF-8" << QByteArray("\xE2\xC3\xA6") << escaped({0xE2}) + "æ";
    QTest::newRow("ASCII high byte") << "ANSI_X3.4-1968" << QByteArray("a\x80\xFF") << "a" + escaped({0x80, 0xFF});
    QTest::newRow("ASCII, UTF-8 bytes") << "ANSI_X3.4-1968" << QByteArray("æ") << escaped({0xC3, 0xA6});
    QTest::newRow("ISO-8859-1") << "ISO-8859-1" << QByteArray("\xE6\xF8\xE5\x80") << "æøå\u0080";
    QTest::newRow("CP1252 unassigned byte") << "CP1252"
                                            << QByteArray("\x80\x81"
                                                          "b")
                                            << "€" + escaped({0x81}) + "b";
    QTest::newRow("GB18030 cut short") << "GB18030" << QByteArray("a\x81\x30") << "a" + escaped({0x81}) + "0";
    QTest::newRow("GB18030 broken four-byte character")
        << "GB18030" << QByteArray("\x81\x30\x81!") << escaped({0x81}) + "0" + escaped({0x81}) + "!";
    // Outside U+DC80..U+DCFF no lone surrogate may stand for a byte.
    QTest::newRow("byte below 0x80 that cannot be decoded") << "UTF-7" << QByteArray("a~b") << "a\uFFFDb";
}

void TstTextFile::decode()
{
    QFETCH(QString, codePage);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    platform::CodePage converter(codePage.toStdString());
    std::u16string out = u"kept";
    converter.decode(std::string_view(bytes.constData(), bytes.size()), out);
    QCOMPARE(QString::fromStdU16String(out), "kept" + text);
}

void TstTextFile::deviceBytesReachFileUnchanged_data()
{
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QByteArray>("bytes");

    const QList<QPair<const char *, QByteArray>> lines = {
        {"pH meter, Latin-1 degree sign", "pH 7.2 \xF8"
                                          "C"},
        {"weighing indicator, status 0x81", "\x81ST,GS,+0012.345kg"},
        {"weighing indicator, status 0x83", "\x83US,GS,+0012.340kg"},
        {"UTF-8 text", "$PSIM,Troms\xC3\xB8,\xC3\xA6\xC3\xB8\xC3\xA5"},
        {"binary frame", QByteArray("\xB5\x62\x01\x07\x5C\x00\xE8\x03\x00\x00\xFF\xC0", 12)},
        {"NUL bytes", QByteArray("\0\0a\0", 4)},
        {"character cut off at the end", "12.5 \xE2\x82"},
    };
    for (const char *codePage : {"UTF-8", "ISO-8859-1", "ANSI_X3.4-1968", "CP1252", "GB18030"})
        for (const auto &[name, bytes] : lines)
            QTest::addRow("%s, %s", name, codePage) << codePage << bytes;
}

// What the serial component decodes, the capture writes: the device's bytes.
void TstTextFile::deviceBytesReachFileUnchanged()
{
    QFETCH(QString, codePage);
    QFETCH(QByteArray, bytes);

    platform::CodePage converter(codePage.toStdString());
    std::u16string line;
    converter.decode(std::string_view(bytes.constData(), bytes.size()), line);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    TextFile file;
    file.assign(path.toStdString(), codePage.toStdString());
    file.rewrite();
    file.writeLine(line);
    file.close();
    QCOMPARE(contents(path), bytes + "\r\n");
}

void TstTextFile::longLineSameBytes_data()
{
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("pattern");

    // Pairs and nothing else, from an even and from an odd unit on.
    const QString pair = "😀";
    QTest::newRow("pairs") << "UTF-8"
                           << "" << pair;
    QTest::newRow("pairs after one unit") << "UTF-8"
                                          << "x" << pair;
    QTest::newRow("pairs after one unit, iconv") << "GB18030"
                                                 << "x" << pair;
    QTest::newRow("escaped bytes") << "UTF-8"
                                   << "" << escaped({0xB5}) + "b" + escaped({0xFF});
    QTest::newRow("ASCII and æ") << "ISO-8859-1"
                                 << ""
                                 << "abcæ";
    // Ê then U+0304 is one character in BIG5-HKSCS; U+0304 alone is none.
    QTest::newRow("combining, BIG5-HKSCS") << "BIG5-HKSCS"
                                           << ""
                                           << "\u00CA\u0304a";
}

// A line of megabytes is written in the same bytes as a short one, and the
// bytes kept back after it stay under the limit.
void TstTextFile::longLineSameBytes()
{
    QFETCH(QString, codePage);
    QFETCH(QString, first);
    QFETCH(QString, pattern);

    const QString line = first + pattern.repeated(1'000'000 / pattern.size());
    std::string expected;
    platform::CodePage(codePage.toStdString()).encode(u16(line + "\r\n"), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    TextFile file;
    file.assign(path.toStdString(), codePage.toStdString());
    file.rewrite();
    file.bufferLine(u16(line));
    const std::uintmax_t written = sizeOnDisk(path);
    QCOMPARE(written % TextFile::kBufferSize, std::uintmax_t(0));
    QVERIFY(expected.size() - written < TextFile::kDeferLimit);
    file.close();
    QCOMPARE(contents(path), QByteArray::fromStdString(expected));
}

// Lines of awkward lengths, including ones that fill several blocks at once:
// the file always holds exactly the full 128-byte blocks written so far.
void TstTextFile::fullBlocksReachDiskAtOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("blocks.txt");
    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.rewrite();

    QByteArray expected;
    for (const int length : {0, 5, 126, 1, 300, 127, 40, 1000, 2, 3, 125, 250, 60}) {
        QString line(length, QChar(u'x'));
        for (int i = 0; i < length; i += 7)
            line[i] = QChar(u'æ');
        file.writeLine(u16(line));
        expected += line.toUtf8() + "\r\n";
        const qsizetype full = expected.size() / 128 * 128;
        QCOMPARE(sizeOnDisk(path), std::uintmax_t(full));
        QCOMPARE(contents(path), expected.left(full));
    }
    file.close();
    QVERIFY(!file.isOpen());
    QCOMPARE(contents(path), expected);
}

void TstTextFile::rewriteStartsEmpty_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing file") << true;
    QTest::newRow("missing file") << false;
}

void TstTextFile::rewriteStartsEmpty()
{
    QFETCH(bool, exists);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    if (exists)
        QVERIFY(putContents(path, QByteArray(500, 'o')));

    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.rewrite();
    QVERIFY(QFile::exists(path));
    QCOMPARE(sizeOnDisk(path), std::uintmax_t(0));
    file.writeLine(u"new");
    file.close();
    QCOMPARE(contents(path), QByteArray("new\r\n"));
}

void TstTextFile::appendKeepsContent()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    QVERIFY(putContents(path, "old"));

    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.append();
    const QString line(200, QChar(u'n'));
    file.writeLine(u16(line));
    file.writeLine(u"end");
    file.close();
    QCOMPARE(contents(path), "old" + line.toUtf8() + "\r\nend\r\n");
}

void TstTextFile::openFails_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");

    QTest::newRow("append, missing file") << "append"
                                          << "missing.txt" << 2;
    QTest::newRow("rewrite, missing folder") << "rewrite"
                                             << "nodir/x.txt" << 3;
    QTest::newRow("append, missing folder") << "append"
                                            << "nodir/x.txt" << 3;
    QTest::newRow("rewrite, file as folder") << "rewrite"
                                             << "plain/x.txt" << 3;
    QTest::newRow("rewrite, folder as name") << "rewrite"
                                             << "folder" << 5;
    QTest::newRow("append, folder as name") << "append"
                                            << "folder" << 5;
    // Must fail at once rather than wait for a reader.
    QTest::newRow("rewrite, FIFO without reader") << "rewrite"
                                                  << "fifo" << 31;
    QTest::newRow("append, FIFO without reader") << "append"
                                                 << "fifo" << 31;
}

void TstTextFile::openFails()
{
    QFETCH(QString, mode);
    QFETCH(QString, name);
    QFETCH(int, code);

    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(putContents(dir.filePath("plain"), "plain"));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0666), 0);

    const QString path = dir.filePath(name);
    const bool existed = QFileInfo::exists(path);
    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    QCOMPARE(ioCode([&] { open(file, mode); }), code);
    QVERIFY(!file.isOpen());
    QCOMPARE(QFileInfo::exists(path), existed);
    QCOMPARE(contents(dir.filePath("plain")), QByteArray("plain"));
}

void TstTextFile::pathLength_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("code");

    QTest::newRow("rewrite, 259") << "rewrite" << 259 << 0;
    QTest::newRow("rewrite, 260") << "rewrite" << 260 << 206;
    QTest::newRow("append, 259") << "append" << 259 << 0;
    QTest::newRow("append, 260") << "append" << 260 << 206;
}

// Two-byte characters, so that counting bytes instead of characters fails.
void TstTextFile::pathLength()
{
    QFETCH(QString, mode);
    QFETCH(int, length);
    QFETCH(int, code);

    QTemporaryDir dir;
    QString path = dir.path() + "/";
    while (length - path.size() > 101) {
        path += QString(100, QChar(u'æ'));
        QVERIFY(QDir().mkdir(path));
        path += "/";
    }
    path += QString(length - path.size(), QChar(u'æ'));
    QCOMPARE(path.size(), length);
    // Present for append; for rewrite it must not appear when refused.
    if (mode == "append")
        QVERIFY(putContents(path, "old"));

    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    QCOMPARE(ioCode([&] { open(file, mode); }), code);
    QCOMPARE(file.isOpen(), code == 0);
    file.close();
    QCOMPARE(QFileInfo::exists(path), mode == "append" || code == 0);
}

void TstTextFile::heldFileRefusesSecondWriter_data()
{
    QTest::addColumn<QString>("holderMode");
    QTest::addColumn<QString>("secondMode");

    for (const char *holder : {"rewrite", "append"})
        for (const char *second : {"rewrite", "append"})
            QTest::addRow("%s held, %s refused", holder, second) << holder << second;
}

void TstTextFile::heldFileRefusesSecondWriter()
{
    QFETCH(QString, holderMode);
    QFETCH(QString, secondMode);

    QTemporaryDir dir;
    const QString path = dir.filePath("held.txt");
    QVERIFY(putContents(path, "kept\r\n"));

    TextFile holder;
    holder.assign(path.toStdString(), "UTF-8");
    open(holder, holderMode);
    holder.writeLine(u16(QString(200, QChar(u'h'))));
    const QByteArray before = contents(path);
    QVERIFY(before.size() >= 128);

    TextFile second;
    second.assign(path.toStdString(), "UTF-8");
    QCOMPARE(ioCode([&] { open(second, secondMode); }), 32);
    QVERIFY(!second.isOpen());
    QCOMPARE(contents(path), before);

    std::ifstream reader(path.toStdString(), std::ios::binary);
    QVERIFY(reader.is_open());
    const std::string read{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
    QCOMPARE(QByteArray::fromStdString(read), before);

    holder.close();
    QCOMPARE(ioCode([&] { open(second, secondMode); }), 0);
}

void TstTextFile::destructorWritesPendingAndUnlocks()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    {
        TextFile file;
        file.assign(path.toStdString(), "UTF-8");
        file.rewrite();
        file.writeLine(u"short");
    }
    QCOMPARE(contents(path), QByteArray("short\r\n"));

    TextFile again;
    again.assign(path.toStdString(), "UTF-8");
    QCOMPARE(ioCode([&] { again.append(); }), 0);
}

void TstTextFile::failedWriteKeepsEarlierBytes_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("roomAgain");

    QTest::newRow("limit at a block boundary") << 256 << false;
    QTest::newRow("limit inside a block (short write)") << 300 << false;
    QTest::newRow("room again after the failure") << 256 << true;
}

// A file-size limit makes write() fail with EFBIG, as a full disk would with
// ENOSPC. Nothing is written after the failure, not even once there is room
// again, so the file never has a gap; closing cuts it back to its last whole
// line, and a later opening for appending starts a line of its own.
void TstTextFile::failedWriteKeepsEarlierBytes()
{
    QFETCH(int, limit);
    QFETCH(bool, roomAgain);

    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.rewrite();
    const QByteArray line = QByteArray(100, 'x') + "\r\n";
    for (int i = 0; i < 3; ++i)
        file.writeLine(u16(QString(100, QChar(u'x'))));
    QCOMPARE(sizeOnDisk(path), std::uintmax_t(256));

    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    rlimit oldLimit{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit newLimit = oldLimit;
    newLimit.rlim_cur = rlim_t(limit);
    QCOMPARE(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &newLimit), 0);

    // Nothing is checked until the limit is lifted: the test's own output
    // could be a file too.
    const int writeCode = ioCode([&] { file.writeLine(u16(QString(100, QChar(u'x')))); }); // 408 bytes in all
    const bool openAfterFailure = file.isOpen();
    if (roomAgain)
        ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    const int laterCode = ioCode([&] {
        for (int i = 0; i < 3; ++i)
            file.writeLine(u"later");
    });
    const int closeCode = ioCode([&] { file.close(); });
    const bool openAfterClose = file.isOpen();

    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    ::sigaction(SIGXFSZ, &oldAction, nullptr);

    QCOMPARE(writeCode, 112);
    QCOMPARE(laterCode, 112);
    QVERIFY(openAfterFailure);
    QCOMPARE(closeCode, 112); // the bytes still pending never reached the file
    QVERIFY(!openAfterClose);
    QCOMPARE(file.linesWritten(), 2L);
    QCOMPARE(contents(path), line.repeated(2));

    file.append();
    file.writeLine(u"next");
    file.close();
    QCOMPARE(contents(path), line.repeated(2) + "next\r\n");
}

void TstTextFile::syncDue_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("syncable");

    QTest::newRow("file") << "file" << true;
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("pseudo-terminal") << "tty" << false;
}

// A sync is due only after blocks reached the file; a FIFO or a terminal
// holds nothing to sync, and is never asked to.
void TstTextFile::syncDue()
{
    QFETCH(QString, kind);
    QFETCH(bool, syncable);

    QTemporaryDir dir;
    QString path = dir.filePath("out.txt");
    int reader = -1;
    std::unique_ptr<Pty> pty;
    if (kind == "fifo") {
        path = dir.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
        reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader != -1);
    } else if (kind == "tty") {
        pty = std::make_unique<Pty>();
        path = QString::fromStdString(pty->path());
    }
    const QString block(200, QChar(u'x'));

    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.rewrite();
    QVERIFY(!file.untilSync());
    file.writeLine(u"short");
    QVERIFY(!file.untilSync()); // still all in the buffer
    file.writeLine(u16(block));
    const auto left = file.untilSync();
    QCOMPARE(left.has_value(), syncable);
    QVERIFY(!left || *left <= std::chrono::seconds(1));
    QCOMPARE(ioCode([&] { file.sync(); }), 0);
    QVERIFY(!file.untilSync());
    file.writeLine(u16(block));
    QCOMPARE(file.untilSync().has_value(), syncable);
    QCOMPARE(ioCode([&] { file.close(); }), 0);
    QVERIFY(!file.untilSync());
    if (reader != -1)
        ::close(reader);
}

// The writing half of syncPatternWhileRecording: lines for a little over two
// seconds, synced the way a recording does it.
int writeForSyncCheck(const char *path, int milliseconds)
{
    TextFile file;
    file.assign(path, "UTF-8");
    file.rewrite();
    file.sync(); // nothing written yet, so nothing to sync
    const std::u16string line(100, u'x');
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        file.writeLine(line);
        if (const auto left = file.untilSync(); left && left->count() == 0)
            file.sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    file.close();
    return 0;
}

void TstTextFile::syncPatternWhileRecording_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::newRow("two seconds of lines") << 2200;
    // Closed before any sync was due: the close's own sync is all there is.
    QTest::newRow("a short recording") << 100;
}

// What reaches the disk is seen only in the system calls: no sync before
// anything is written, none for each block, at most one a second while
// writing, and one at the close, after the last write.
void TstTextFile::syncPatternWhileRecording()
{
    QFETCH(int, milliseconds);
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed; the pattern of syncs cannot be seen without it");

    QProcess process;
    process.start(strace, {"-qq", "-e", "trace=none", "true"});
    QVERIFY(process.waitForFinished(60000));
    if (process.exitCode() != 0)
        QSKIP(qPrintable("strace cannot trace here: " + process.readAllStandardError().trimmed()));

    // LeakSanitizer cannot work under ptrace; the sanitizer build still checks
    // the writing itself in the other tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
    process.setProcessEnvironment(env);

    QTemporaryDir dir;
    const QString log = dir.filePath("strace.log");
    // -y: each descriptor with its path, so that only the file's calls
    // count, and a sync handed to the kernel shows whose it is.
    process.start(strace, {"-f", "-qq", "-ttt", "-y", "-e", "trace=write,fdatasync,io_submit", "-o", log,
                           QCoreApplication::applicationFilePath(), "--write-for-sync-check", dir.filePath("out.txt"),
                           QString::number(milliseconds)});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);

    // "<pid> <time> fdatasync(3</…/out.txt>) = 0", "<pid> <time> write(3</…/out.txt>, "xx"..., 128) = 128",
    // "<pid> <time> io_submit(0x…, 1, [{aio_data=0, aio_lio_opcode=IOCB_CMD_FDSYNC, aio_fildes=3</…/out.txt>}]) = 1"
    static const QRegularExpression call(
        R"(^\d+ +([\d.]+) (write\(|fdatasync\(|io_submit\(.*IOCB_CMD_FDSYNC, aio_fildes=)(\d+)<([^>]*)>)");
    QList<double> syncs;
    QList<bool> inBackground; // handed to the kernel, not waited for
    double firstWrite = 0, lastWrite = 0;
    int writes = 0;
    for (const QByteArray &entry : contents(log).split('\n')) {
        const auto m = call.match(QString::fromUtf8(entry));
        if (!m.hasMatch() || m.captured(4) != dir.filePath("out.txt"))
            continue;
        if (!m.captured(2).startsWith("write")) {
            syncs << m.captured(1).toDouble();
            inBackground << m.captured(2).startsWith("io_submit");
        } else {
            lastWrite = m.captured(1).toDouble();
            if (writes++ == 0)
                firstWrite = lastWrite;
        }
    }
    QVERIFY2(writes > milliseconds / 20, qPrintable(QString::number(writes)));
    QVERIFY2(syncs.size() >= (milliseconds > 1000 ? 2 : 1), "one while writing, one at the close");
    QVERIFY(syncs.first() > firstWrite);
    QVERIFY(syncs.last() > lastWrite);
    for (qsizetype i = 1; i + 1 < syncs.size(); ++i)
        QVERIFY2(syncs[i] - syncs[i - 1] > 0.95, qPrintable(QString("%1 s apart").arg(syncs[i] - syncs[i - 1])));
    // The writer never waits for the disk while it writes; the close does.
    QVERIFY(!inBackground.contains(false) || inBackground.indexOf(false) == inBackground.size() - 1);
    QVERIFY(!inBackground.last());
    if (milliseconds > 1000)
        QVERIFY(inBackground.first());
}

// The disk refuses the sync that the kernel runs in the background: the
// refusal is the writer's news at the next sync or the close, as a failed
// write is, never lost because nobody waited for it.
void TstTextFile::backgroundSyncRefused()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("folder");
    QVERIFY(QDir().mkpath(folder));
    if (const QString why = mountFailingFileSystem(dir.filePath("ext4.img"), folder); !why.isEmpty())
        QSKIP(qPrintable(why));
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH); });
    TextFile file;
    file.assign((folder + "/out.txt").toStdString(), "UTF-8");
    file.rewrite();
    for (int i = 0; i < 100; ++i)
        file.writeLine(u"a line that has reached the file but not the disk");
    QVERIFY(failFileSystem(folder));
    file.sync();
    QVERIFY(ioCode([&] { file.close(); }) != 0);
    QVERIFY(file.syncRefused());
    QVERIFY(!file.isOpen());
}

void TstTextFile::presence_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("expected");

    QTest::newRow("untouched") << "" << int(TextFile::Presence::Here);
    QTest::newRow("deleted") << "delete" << int(TextFile::Presence::Gone);
    QTest::newRow("moved") << "move" << int(TextFile::Presence::Gone);
    QTest::newRow("its folder removed") << "rmdir" << int(TextFile::Presence::Gone);
    QTest::newRow("another file under its name") << "replace" << int(TextFile::Presence::Gone);
    QTest::newRow("file system unmounted lazily") << "umount" << int(TextFile::Presence::Gone);
    QTest::newRow("file system turned read-only") << "readonly" << int(TextFile::Presence::ReadOnly);
}

// What becomes of the file under a recording: anything but the file itself
// still at its path, writable, means the lines would reach no one.
void TstTextFile::presence()
{
    QFETCH(QString, change);
    QFETCH(int, expected);

    QTemporaryDir dir;
    const QString folder = dir.filePath("folder");
    QVERIFY(QDir().mkpath(folder));
    const QByteArray mountPoint = QFile::encodeName(folder);
    const bool mounted = change == "umount" || change == "readonly";
    if (mounted) {
        if (::geteuid() != 0)
            QSKIP("mounting a file system of its own needs root");
        if (change == "umount") {
            QVERIFY2(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") == 0, std::strerror(errno));
        } else if (const QString why = mountFailingFileSystem(dir.filePath("ext4.img"), folder); !why.isEmpty()) {
            QSKIP(qPrintable(why));
        }
    }
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(mountPoint.constData(), MNT_DETACH);
    });
    const QString path = folder + "/out.txt";
    TextFile file;
    file.assign(path.toStdString(), "UTF-8");
    file.rewrite();
    file.writeLine(u"line");
    QCOMPARE(int(file.presence()), int(TextFile::Presence::Here));

    if (change == "delete")
        QVERIFY(QFile::remove(path));
    else if (change == "move")
        QVERIFY(QFile::rename(path, dir.filePath("moved.txt")));
    else if (change == "rmdir")
        QVERIFY(QDir(folder).removeRecursively());
    else if (change == "replace")
        QVERIFY(QFile::remove(path) && putContents(path, "other"));
    else if (change == "umount")
        QCOMPARE(::umount2(mountPoint.constData(), MNT_DETACH), 0);
    else if (change == "readonly")
        QVERIFY2(failFileSystem(folder), std::strerror(errno));
    QCOMPARE(int(file.presence()), expected);
    ioCode([&] { file.close(); });
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--write-for-sync-check")
        return writeForSyncCheck(argv[2], std::atoi(argv[3]));
    QCoreApplication app(argc, argv);
    TstTextFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_textfile.moc"
