// What the suites that record from a pseudo-terminal set up: the locale's
// code page and the component once, and for each test a folder of its own,
// a pseudo-terminal and the main window.
#pragma once

#include "Unit8.h"
#include "comport.h"
#include "pseudoterminal.h"
#include "support.h"

#include <QTemporaryDir>

#include <clocale>
#include <memory>

class CaptureFixture {
protected:
    static void prepareSuite()
    {
        std::setlocale(LC_ALL, "");
        comport::registerComPort();
    }
    // `shown`: as a user sees it; otherwise never shown, as in a check of
    // the choices alone.
    void openTest(bool shown = true)
    {
        dir = std::make_unique<QTemporaryDir>();
        pty = std::make_unique<Pty>();
        if (shown) {
            QVERIFY(showMainWindow(form));
        } else {
            form = std::make_unique<TForm8>();
            Form8 = form.get();
        }
    }
    void closeTest()
    {
        closeMainWindow(form);
        pty.reset();
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm8> form;
    std::unique_ptr<Pty> pty;
};
