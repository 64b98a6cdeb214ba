#pragma once
// Confirms `file` in the program's save dialog, as a person who types its
// name and presses OK. Shared by the window suites and the preloaded driver.
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

inline void confirmFile(QFileDialog *dialog, const QString &file)
{
    dialog->selectFile(file);
    // Qt leaves the name box as it is while it has the focus, which it may
    // have by now; the program reads the name from there.
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(QFileInfo(file).fileName());
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it
}
