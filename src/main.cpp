#include "Unit8.h"
#include "codepage.h"
#include "comport.h"
#include "signals.h"

#include <QApplication>
#include <QIcon>

#include <clocale>
#include <csignal>

namespace {

QtMessageHandler qtMessages = nullptr;

// Qt ends the process by itself when the display goes away, right after
// saying so here: the last moment to save what the captures received.
void meldinger(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (Form8 && (text.startsWith(QLatin1String("The X11 connection broke")) ||
                  text.startsWith(QLatin1String("The Wayland connection"))))
        Form8->skjermenBorte();
    if (qtMessages)
        qtMessages(type, context, text);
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
    platform::SignalEvents avslutning({SIGTERM, SIGHUP, SIGINT});
    QObject::connect(&avslutning, &platform::SignalEvents::received, form.get(),
                     [&form](int signal) { form->avslutt(128 + signal); });
    form->show();
    const int result = app.exec();
    form.reset();
    Form8 = nullptr;
    return result;
}
