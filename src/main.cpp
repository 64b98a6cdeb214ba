#include "Unit8.h"
#include "codepage.h"
#include "comport.h"
#include "signals.h"
#include "sleepguard.h"

#include <QApplication>
#include <QIcon>

#include <atomic>
#include <clocale>
#include <csignal>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

// Some recording did not get every line it received into its file.
constexpr int kLinjerTapt = 1;
// The display went away, and every recording got all its lines: a status of
// the program's own, as the toolkit's differs between its versions (1 or
// 255), and so that a script can tell it from lines lost.
constexpr int kSkjermenBorte = 2;

QtMessageHandler qtMessages = nullptr;
// Whether lines were lost, once the window has stopped every recording.
std::atomic<bool> linjerTapt{false};

// Qt ends the process by itself when the display goes away, right after
// saying so here: the last moment to save what the captures received. Its
// Wayland plugin says so on its event thread and on this one: the second
// caller waits until everything is written, and neither returns to Qt.
void meldinger(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const bool skjermenBorte = text.startsWith(QLatin1String("The X11 connection broke")) ||
                               text.startsWith(QLatin1String("The Wayland connection"));
    if (skjermenBorte) {
        static std::once_flag lagret;
        std::call_once(lagret, [] {
            if (TForm8 *form = Form8) {
                form->skjermenBorte();
                linjerTapt = form->dataTapt();
            }
        });
    }
    if (qtMessages)
        qtMessages(type, context, text);
    if (skjermenBorte)
        ::_exit(linjerTapt ? kLinjerTapt : kSkjermenBorte);
}

} // namespace

int main(int, char *argv[])
{
    // The output file's code page is the locale's as it is at start-up,
    // read before the toolkit can change LC_CTYPE.
    std::setlocale(LC_ALL, "");
    platform::systemCodePage();
    // A pipe whose reader left, or a file-size limit reached, is an error
    // the capture reports, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Without an address D-Bus would start a session bus of its own for the
    // toolkit (dbus-launch, through the X display), one that outlives the
    // program. The desktop's bus is named as D-Bus finds it itself; where
    // there is none, an address of no transport makes D-Bus give up at once.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        const QString found = platform::sessionBusAddress();
        qputenv("DBUS_SESSION_BUS_ADDRESS", found.isEmpty() ? QByteArray("disabled:") : found.toUtf8());
    }

    // The program has no command line: the toolkit's own options stay unread.
    static int argumentCount = 1;
    static char *arguments[] = {argv[0], nullptr};
    QApplication app(argumentCount, arguments);
    // Ties the window to its desktop entry and icon where it is installed.
    QGuiApplication::setDesktopFileName(QStringLiteral("seriellogg"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("seriellogg")));
    comport::registerComPort();

    auto form = std::make_unique<TForm8>();
    Form8 = form.get();
    qtMessages = qInstallMessageHandler(meldinger);
    // Logout, shutdown, kill, a closed terminal, Ctrl-C: ended as by Lukk.
    int signal = 0;
    auto avslutning = std::make_unique<platform::SignalEvents>(std::initializer_list<int>{SIGTERM, SIGHUP, SIGINT});
    QObject::connect(avslutning.get(), &platform::SignalEvents::received, form.get(), [&](int s) {
        signal = s;
        form->avslutt(128 + s);
    });
    form->show();
    const int result = app.exec();
    const bool tapt = form->dataTapt();
    linjerTapt = tapt;
    // Every recording has ended by now: a display lost from here on has
    // nothing left to save, and no window to ask.
    Form8 = nullptr;
    form.reset();
    avslutning.reset(); // the signals' own actions again
    if (signal) {
        // Everything is written: now end by the signal, so that the shell or
        // the session's manager sees what ended the program.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
    }
    // Some recording did not get everything it received into its file.
    return result == 0 && tapt ? kLinjerTapt : result;
}
