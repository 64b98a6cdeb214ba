// Processes a test started that are still running. Each inherits a mark in
// its environment from the test process, also those that leave their
// parent (a D-Bus daemon a library started on its own, for one).
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <csignal>

#include <sys/prctl.h>

// Puts the mark into this process's environment; the mark to look for.
inline QByteArray markChildren(const char *name)
{
    const QByteArray run = QByteArray::number(QCoreApplication::applicationPid());
    qputenv(name, run);
    return QByteArray(name) + '=' + run;
}

// "pid command line" of each process with `mark` but this one and `except`.
inline QStringList leftovers(const QByteArray &mark, const QList<qint64> &except = {})
{
    QStringList found;
    for (const QString &pid : QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs)) {
        if (pid.toLongLong() == QCoreApplication::applicationPid() || except.contains(pid.toLongLong()))
            continue;
        QFile environ("/proc/" + pid + "/environ");
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(mark)) {
            QFile command("/proc/" + pid + "/cmdline");
            found << pid + " " +
                         (command.open(QIODevice::ReadOnly)
                              ? QString::fromLocal8Bit(command.readAll().replace('\0', ' '))
                              : QString());
        }
    }
    return found;
}

// Ends `process` when the test ends, also when the test itself is killed
// (its watchdog, a crash) before it can end it.
inline void endsWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}
