// Small helpers shared by the window suites.
#pragma once

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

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
