// Small helpers shared by the window suites.
#pragma once

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <functional>

#include <unistd.h>

// Answers the modal dialogs that a handler opens, as a person would: reads
// each error box and presses OK; fills in and confirms (or cancels) the save
// dialog.
class ModalWatcher : public QObject {
public:
    QStringList boxTitles;
    QStringList boxTexts;
    // Path to confirm in the next file dialog; empty means Cancel.
    QString fileToChoose;
    int fileDialogs = 0;

    ModalWatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
        m_timer.start(5);
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxTitles << box->windowTitle();
            boxTexts << box->text();
            box->accept();
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            ++fileDialogs;
            if (fileToChoose.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(fileToChoose);
                static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it
            }
        }
    }
    QTimer m_timer;
};

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Permissions don't bite root: such a test runs itself again as nobody. Call
// at the top of the test function; true when it was run that way (or had to
// be skipped), and the caller returns.
#define RERUN_AS_NOBODY(function)                                                                                      \
    if (::geteuid() == 0) {                                                                                            \
        const QString setpriv = QStandardPaths::findExecutable("setpriv");                                            \
        if (setpriv.isEmpty())                                                                                         \
            QSKIP("running as root without setpriv, where file permissions do not apply");                             \
        QProcess child;                                                                                                \
        child.setProcessChannelMode(QProcess::MergedChannels);                                                         \
        child.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups",                                  \
                              QCoreApplication::applicationFilePath(), function});                                     \
        QVERIFY(child.waitForFinished(60000));                                                                         \
        const QByteArray output = child.readAll();                                                                     \
        if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 126 || child.exitCode() == 127))        \
            QSKIP(qPrintable("nobody cannot run this test binary here: " + output.trimmed()));                         \
        QVERIFY2(child.exitCode() == 0, output.constData());                                                           \
        return;                                                                                                        \
    }
