// Running a test as an unprivileged user.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

// Permissions (and a port's exclusive use) don't bite root: such a test runs
// itself again as nobody. Call at the top of the test function with its name
// (and ":" and the data row's tag for one row); when run that way, or
// skipped, the test function returns there.
#define RERUN_AS_NOBODY(function)                                                                                      \
    if (::geteuid() == 0) {                                                                                            \
        const QString setpriv = QStandardPaths::findExecutable("setpriv");                                             \
        if (setpriv.isEmpty())                                                                                         \
            QSKIP("running as root without setpriv, where permissions do not apply");                                  \
        QProcess child;                                                                                                \
        child.setProcessChannelMode(QProcess::MergedChannels);                                                         \
        child.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups",                                   \
                              QCoreApplication::applicationFilePath(), function});                                     \
        QVERIFY(child.waitForFinished(60000));                                                                         \
        const QByteArray output = child.readAll();                                                                     \
        if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 126 || child.exitCode() == 127))        \
            QSKIP(qPrintable("nobody cannot run this test binary here: " + output.trimmed()));                         \
        QVERIFY2(child.exitCode() == 0, output.constData());                                                           \
        return;                                                                                                        \
    }
