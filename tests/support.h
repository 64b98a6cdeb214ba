// Small helpers shared by the window suites.
#pragma once

#include "choosefile.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "Unit8.h"
#include "asnobody.h"

#include <functional>
#include <memory>

#include <unistd.h>

// Keys as the keyboard sends them: to the window with the focus, which hands
// each to an open popup or to its focused widget.
inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::sendKeyEvent(QTest::Click, QGuiApplication::focusWindow(), key, QString(), modifiers);
}

inline void typeText(const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, QGuiApplication::focusWindow(), Qt::Key(c.toUpper().unicode()), QString(c),
                            Qt::NoModifier);
}

// Makes the window the one that gets the keys, as a click on it would. A
// desktop also does so when a dialog over it closes; the offscreen platform
// leaves no window active then.
[[nodiscard]] inline bool activate(QWidget *window)
{
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// Answers the modal dialogs that a handler opens, as a person would: reads
// each error box and presses OK; fills in and confirms (or cancels) the save
// dialog.
class ModalWatcher : public QObject {
public:
    QStringList boxTitles;
    QStringList boxTexts;
    // Path to confirm in the next file dialog; empty means Cancel.
    QString fileToChoose;
    // Or names to type into the file dialog's name box with the keyboard,
    // each followed by Enter; a dialog still open after the last is
    // cancelled.
    QStringList namesToType;
    int fileDialogs = 0;

    ModalWatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
        m_timer.start(5);
    }

private:
    void poll()
    {
        if (m_busy)
            return;
        m_busy = true;
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxTitles << box->windowTitle();
            boxTexts << box->text();
            box->accept();
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            if (dialog != m_dialog) {
                ++fileDialogs;
                m_dialog = dialog;
            }
            if (!namesToType.isEmpty()) {
                typeName(dialog, namesToType.takeFirst());
            } else if (fileToChoose.isEmpty()) {
                dialog->reject();
            } else {
                confirmFile(dialog, fileToChoose);
            }
        }
        m_busy = false;
    }
    // Into the name box, which has the focus and the old name selected
    // when the dialog opens, and again after Enter on a folder's name.
    static void typeName(QFileDialog *dialog, const QString &name)
    {
        if (!QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }) ||
            !qobject_cast<QLineEdit *>(QApplication::focusWidget())) {
            qWarning("the file dialog's name box has no focus");
            dialog->reject();
            return;
        }
        typeText(name);
        pressKey(Qt::Key_Return);
    }

    QTimer m_timer;
    QPointer<QFileDialog> m_dialog;
    bool m_busy = false;
};

// The list's last row, "" while it has none.
inline QString lastRow(const QListWidget *list)
{
    return list->count() ? list->item(list->count() - 1)->text() : QString();
}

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

// The main window, shown, as the program's Form8; false when it never
// appears. Use as QVERIFY(showMainWindow(form)).
[[nodiscard]] inline bool showMainWindow(std::unique_ptr<TForm8> &form)
{
    form = std::make_unique<TForm8>();
    Form8 = form.get();
    form->show();
    return QTest::qWaitForWindowExposed(form.get());
}

inline void closeMainWindow(std::unique_ptr<TForm8> &form)
{
    form.reset();
    Form8 = nullptr;
}

// The three choices as a user leaves them, the check, then Start.
inline void chooseAndStart(TForm8 &form, const QString &port, const QString &speed, const QString &file)
{
    form.ComboBox1->setTextQuietly(port);
    form.ComboBox2->setTextQuietly(speed);
    form.SaveDialog1->Choose(file);
    form.ComboBox1Change(nullptr);
    form.Button2Click(nullptr);
}
