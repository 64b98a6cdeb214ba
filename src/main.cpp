#include "Unit8.h"
#include "comport.h"

#include <QApplication>
#include <QIcon>

#include <clocale>
#include <csignal>

int main(int argc, char *argv[])
{
    // The code page of the output file is the locale's, as it is at start-up.
    std::setlocale(LC_ALL, "");
    // An output file that is a pipe whose reader left gives an error, not death.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    // Ties the window to its desktop entry and icon where it is installed.
    QGuiApplication::setDesktopFileName(QStringLiteral("seriellogg"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("seriellogg")));
    comport::registerComPort();

    auto form = std::make_unique<TForm8>();
    Form8 = form.get();
    form->show();
    const int result = app.exec();
    form.reset();
    Form8 = nullptr;
    return result;
}
