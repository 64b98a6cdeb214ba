// Loaded into the shipped program with LD_PRELOAD by tst_program alone, for
// a display with no input devices (a headless Wayland compositor): once the
// window is shown it types the port and the speed, answers the save dialog
// and presses Start through the widgets, as a person would. The choices come
// in SERIELLOGG_TEST_DRIVE as "port|speed|file"; without it, it does nothing.
#include "choosefile.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

QWidget *shownMainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("TForm8") && w->windowHandle() && w->windowHandle()->isExposed())
            return w;
    return nullptr;
}

void fail(const char *what)
{
    std::fprintf(stderr, "drivewindow: %s\n", what);
}

// As typed: the box reports an edit to the window. Not by key events: with
// no seat, Qt 6.4's Wayland input context crashes on a key released in a
// line edit (it asks the missing seat for its text input).
void type(QComboBox *box, const QString &text)
{
    QLineEdit *edit = box->lineEdit();
    edit->setText(text);
    emit edit->textEdited(text);
}

// Confirms the file in the save dialog that Velg filnavn opens, as the
// window suites' ModalWatcher does.
void answerSaveDialog(const QString &file)
{
    auto *watch = new QTimer(qApp);
    QObject::connect(watch, &QTimer::timeout, [watch, file] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            watch->deleteLater();
            confirmFile(dialog, file);
        }
    });
    watch->start(10);
}

void drive(QWidget *window, const QStringList &choices)
{
    auto *port = window->findChild<QComboBox *>(QStringLiteral("ComboBox1"));
    auto *speed = window->findChild<QComboBox *>(QStringLiteral("ComboBox2"));
    auto *chooseFile = window->findChild<QPushButton *>(QStringLiteral("Button1"));
    auto *start = window->findChild<QPushButton *>(QStringLiteral("Button2"));
    if (!port || !speed || !chooseFile || !start) {
        fail("the window lacks ComboBox1, ComboBox2, Button1 or Button2");
        return;
    }
    type(port, choices[0]);
    type(speed, choices[1]);
    // Each step once the window has handled the one before.
    QTimer::singleShot(50, window, [=] {
        answerSaveDialog(choices[2]);
        chooseFile->click(); // returns when the dialog has closed
        QTimer::singleShot(50, window, [start] {
            if (start->isEnabled())
                start->click();
            else
                fail("Start is disabled after the three choices");
        });
    });
}

void startDriving()
{
    const QStringList choices = qEnvironmentVariable("SERIELLOGG_TEST_DRIVE").split(u'|');
    if (choices.size() != 3)
        return;
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, choices] {
        if (QWidget *window = shownMainWindow()) {
            poll->deleteLater();
            drive(window, choices);
        }
    });
    poll->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriving)
