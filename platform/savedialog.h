// The save-file dialog. Its file name is ours: it changes only when the user
// confirms with OK, since Qt's dialog reports a path after Cancel too.
#pragma once

#include <QString>

class QWidget;

namespace platform {

class TSaveDialog {
public:
    QString FileName = QStringLiteral("Velg filnavn");
    QString DefaultExt = QStringLiteral("CSV");

    // Modal to `parent`; true after OK. No overwrite question.
    bool Execute(QWidget *parent);
    // What OK does with `name`: the file name, chosen anew.
    void Choose(const QString &name);
    // Whether a file was chosen with OK since the last call: each choice
    // is taken once.
    bool TakeChoice();

private:
    bool m_chosen = false;
};

} // namespace platform
