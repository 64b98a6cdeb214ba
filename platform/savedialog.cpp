#include "savedialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include <utility>

namespace platform {

namespace {

// Qt's dialog reads double quotes in the name box as a list of names
// ("a" "b") and a leading ~ as a home folder. Here the name typed is the
// name, character for character: Linux allows any but '/' and NUL in it.
class NameDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // The file chosen; empty when Qt's own reading of the name box applies.
    QString chosen;

protected:
    void accept() override
    {
        // Made only once the dialog is known not to be the desktop's.
        auto *name = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!name || name->text().isEmpty()) {
            QFileDialog::accept();
            return;
        }
        const QString typed = name->text();
        QString path = directory().filePath(typed);
        const QFileInfo info(path);
        if (info.isDir()) {
            // A folder's name opens the folder, as in Qt's dialog.
            setDirectory(info.absoluteFilePath());
            name->clear();
            return;
        }
        if (info.fileName().isEmpty())
            return; // a folder that does not exist
        if (!info.fileName().contains(u'.'))
            path += u'.' + defaultSuffix();
        chosen = path;
        QDialog::accept();
    }
};

} // namespace

bool TSaveDialog::Execute(QWidget *parent)
{
    NameDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog, so the same dialog on every desktop and in tests.
    dialog.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
    dialog.setDefaultSuffix(DefaultExt);
    const QFileInfo current(FileName);
    if (current.isAbsolute())
        dialog.setDirectory(current.absolutePath());
    dialog.selectFile(current.fileName());
    if (dialog.exec() != QDialog::Accepted)
        return false;
    if (!dialog.chosen.isEmpty()) {
        Choose(dialog.chosen);
        return true;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return false;
    Choose(files.first());
    return true;
}

void TSaveDialog::Choose(const QString &name)
{
    FileName = name;
    m_chosen = true;
}

bool TSaveDialog::TakeChoice()
{
    return std::exchange(m_chosen, false);
}

} // namespace platform
