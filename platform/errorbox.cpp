/*
 * Turns a caught exception into a modal box: exceptionMessage extracts the words, errorBoxText
 * finishes them, and the running program's file name supplies the title.
 */
#include "errorbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace platform {

QString applicationTitle(const QString &fileName)
{
    // Without a dot indexOf gives -1, and left(-1) keeps the whole name.
    QString title = fileName.left(fileName.indexOf(u'.'));
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString errorBoxText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void showErrorBox(QWidget *parent, const QString &message)
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QMessageBox box(QMessageBox::Critical, applicationTitle(program), errorBoxText(message), QMessageBox::Ok, parent);
    box.exec();
}

QString exceptionMessage(std::exception_ptr error)
{
    try {
        // The pointer must hold an exception, since rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace platform
