// The window as designed, its drop-down lists, buttons, tool bar and list,
// its paint arithmetic and the error box.
#include "Unit8.h"
#include "errorbox.h"
#include "registry.h"
#include "support.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>

#include <memory>

class TestWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm8> form;

    QWidget *control(const QString &name) { return form->findChild<QWidget *>(name); }

private slots:
    void initTestCase()
    {
        // The machine's own ports would fill the port list.
        platform::setRegistryHive(std::make_shared<platform::MemoryHive>());
    }
    void init()
    {
        QVERIFY(showMainWindow(form));
        QVERIFY(activate(form.get()));
    }
    void cleanup() { closeMainWindow(form); }

    void designedControls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(104, 26, 145, 21) << "-- Velg serieport" << true;
        QTest::newRow("ComboBox2") << "ComboBox2" << QRect(104, 46, 145, 21) << "-- Velg hastighet" << true;
        QTest::newRow("Button1") << "Button1" << QRect(104, 73, 145, 25) << "Velg filnavn" << true;
        QTest::newRow("Button2") << "Button2" << QRect(352, 26, 75, 25) << "Start" << false;
        QTest::newRow("Button3") << "Button3" << QRect(352, 57, 75, 25) << "Stopp" << false;
        QTest::newRow("Button4") << "Button4" << QRect(488, 26, 75, 25) << "Lukk" << true;
        QTest::newRow("ToolBar1") << "ToolBar1" << QRect(0, 0, 648, 20) << "ToolBar1" << true;
        QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 364, 648, 22) << "" << true;
    }
    void designedControls()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(bool, enabled);
        QWidget *w = control(name);
        QVERIFY(w);
        QCOMPARE(QRect(w->mapTo(form.get(), QPoint(0, 0)), w->size()), geometry);
        QCOMPARE(w->isEnabled(), enabled);
        if (auto *b = qobject_cast<QPushButton *>(w))
            QCOMPARE(b->text(), caption);
        else if (auto *c = qobject_cast<QComboBox *>(w))
            QCOMPARE(c->currentText(), caption);
        else if (auto *t = qobject_cast<QToolBar *>(w))
            QCOMPARE(t->windowTitle(), caption);
    }

    void windowAndLabels()
    {
        QCOMPARE(form->windowTitle(), QString("Nedlasting av csv-fil"));
        QCOMPARE(form->size(), QSize(648, 386));
        QCOMPARE(form->font().family(), QString("Tahoma"));
        QCOMPARE(form->font().pointSize(), 8);
        const QList<std::pair<QString, QPoint>> labels{
            {"Comport:", {24, 29}}, {"Baudrate:", {24, 53}}, {"Finavn:", {24, 80}}};
        for (const auto &[text, pos] : labels) {
            auto *label = form->findChild<QLabel *>(text == "Comport:"    ? "Label5"
                                                    : text == "Baudrate:" ? "Label3"
                                                                          : "Label2");
            QCOMPARE(label->text(), text);
            QCOMPARE(label->mapTo(form.get(), QPoint(0, 0)), pos);
            QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(text), qPrintable(text));
        }
        QStringList items;
        for (int i = 0; i < form->ComboBox2->count(); ++i)
            items << form->ComboBox2->itemText(i);
        QCOMPARE(items, QStringList({"9600", "14400", "19200", "38400", "57600", "115200"}));
        QCOMPARE(form->ComboBox1->count(), 0);
        QCOMPARE(form->ComboBox2->currentIndex(), -1);
        QCOMPARE(form->ListBox1->count(), 0);
        QCOMPARE(form->ListBox1->mapTo(form.get(), QPoint(0, 0)), QPoint(8, 104));
        QCOMPARE(form->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(!form->ListBox1->isSortingEnabled());
        QVERIFY(form->StatusBar1->isSizeGripEnabled());
        QCOMPARE(form->SaveDialog1->FileName, QString("Velg filnavn"));
        QCOMPARE(form->SaveDialog1->DefaultExt, QString("CSV"));
        QCOMPARE(QApplication::focusWidget(), form->ListBox1);
    }

    void tabOrder()
    {
        const QList<QWidget *> designed{form->ListBox1, form->ComboBox1, form->Button1, form->Button2,
                                        form->Button3,  form->ComboBox2, form->Button4};
        QList<QWidget *> seen;
        QWidget *w = form->ListBox1;
        do {
            if (designed.contains(w) && !seen.contains(w))
                seen << w;
            w = w->nextInFocusChain();
        } while (w != form->ListBox1);
        QCOMPARE(seen, designed);
    }

    // The shared change handler runs on each change the user makes, and
    // never on the program's own.
    void changeNotification_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("seen"); // the text at each Change
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("selected");
        QTest::newRow("typing completes, typed case kept") << "type 1" << QStringList{"14400"} << "14400"
                                                           << "4400";
        QTest::newRow("each key is one change") << "type 11" << QStringList{"14400", "115200"} << "115200"
                                                << "5200";
        QTest::newRow("text that matches nothing") << "type x" << QStringList{"x"} << "x"
                                                   << "";
        QTest::newRow("backspace") << "type 1, backspace" << QStringList{"14400", "1"} << "1"
                                   << "";
        QTest::newRow("pick the first item from the list") << "pick 0" << QStringList{"9600"} << "9600"
                                                           << "";
        QTest::newRow("pick another item") << "pick 3" << QStringList{"38400"} << "38400"
                                           << "";
        QTest::newRow("Enter on a complete item is no change") << "type 9600, enter" << QStringList(4, "9600") << "9600"
                                                               << "";
        QTest::newRow("focus leaving is no change") << "type 9600, leave" << QStringList(4, "9600") << "9600"
                                                    << "";
        QTest::newRow("Down from the placeholder") << "key Down" << QStringList{"9600"} << "9600"
                                                   << "";
        QTest::newRow("Down, Down") << "key Down, key Down" << QStringList{"9600", "14400"} << "14400"
                                    << "";
        QTest::newRow("Up") << "pick 3, key Up" << QStringList{"38400", "19200"} << "19200"
                            << "";
        QTest::newRow("Up at the first item") << "pick 0, key Up" << QStringList{"9600"} << "9600"
                                              << "";
        QTest::newRow("Up from the placeholder") << "key Up" << QStringList{} << "-- Velg hastighet"
                                                 << "-- Velg hastighet";
        QTest::newRow("Down at the last item") << "pick 5, key Down" << QStringList{"115200"} << "115200"
                                               << "";
        QTest::newRow("PageDown") << "key PgDown" << QStringList{"9600"} << "9600"
                                  << "";
        QTest::newRow("PageUp") << "pick 2, key PgUp" << QStringList{"19200", "14400"} << "14400"
                                << "";
        QTest::newRow("Home and End move the cursor only")
            << "key Down, key Home, key End" << QStringList{"9600"} << "9600"
            << "";
        QTest::newRow("Ctrl+Down cycles the completions")
            << "type 1, key Ctrl+Down" << QStringList{"14400", "19200"} << "19200"
            << "9200";
        QTest::newRow("wheel down") << "wheel down" << QStringList{"9600"} << "9600"
                                    << "";
        QTest::newRow("wheel up") << "pick 4, wheel up" << QStringList{"57600", "38400"} << "38400"
                                  << "";
        QTest::newRow("wheel past the last item") << "pick 5, wheel down" << QStringList{"115200"} << "115200"
                                                  << "";
        QTest::newRow("wheel onto an item of the same text")
            << "type 9600, wheel down" << QStringList(4, "9600") << "9600"
            << "";
        QTest::newRow("program adds items") << "add" << QStringList{} << "-- Velg hastighet"
                                            << "";
        QTest::newRow("program sets the text") << "set" << QStringList{} << "7"
                                               << "";
    }
    void changeNotification()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, seen);
        QFETCH(QString, text);
        QFETCH(QString, selected);
        platform::TComboBox *combo = form->ComboBox2;
        QStringList actual;
        connect(combo, &platform::TComboBox::Change, this, [&] { actual << combo->currentText(); });
        combo->setFocus();
        combo->lineEdit()->selectAll();
        const QStringList steps = action.split(", ");
        for (const QString &step : steps) {
            if (step.startsWith("type ")) {
                for (QChar c : step.mid(5)) {
                    typeText(c);
                    QTest::qWait(1);
                }
            } else if (step == "backspace") {
                pressKey(Qt::Key_Backspace);
            } else if (step == "enter") {
                combo->lineEdit()->deselect();
                pressKey(Qt::Key_Return);
            } else if (step == "leave") {
                form->Button4->setFocus();
            } else if (step.startsWith("pick ")) {
                combo->showPopup();
                QAbstractItemView *view = combo->view();
                QTRY_VERIFY(view->isVisible());
                const QRect r = view->visualRect(view->model()->index(step.mid(5).toInt(), 0));
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
            } else if (step.startsWith("key ")) {
                const QKeyCombination key = QKeySequence(step.mid(4))[0];
                pressKey(key.key(), key.keyboardModifiers());
            } else if (step.startsWith("wheel ")) {
                const QPoint at = combo->rect().center();
                QWheelEvent wheel(at, combo->mapToGlobal(at), {}, {0, step == "wheel up" ? 120 : -120}, Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(combo, &wheel);
            } else if (step == "add") {
                combo->addItemsQuietly({"1200", "2400"});
            } else if (step == "set") {
                combo->setTextQuietly("7");
            }
        }
        QTest::qWait(20);
        QCOMPARE(actual, seen);
        QCOMPARE(combo->currentText(), text);
        QCOMPARE(combo->lineEdit()->selectedText(), selected);
    }

    void addingToAnEmptyListKeepsThePlaceholder()
    {
        int changes = 0;
        connect(form->ComboBox1, &platform::TComboBox::Change, this, [&] { ++changes; });
        form->ComboBox1->addItemsQuietly({"/dev/ttyUSB0", "/dev/ttyACM0"});
        QCOMPARE(form->ComboBox1->currentText(), QString("-- Velg serieport"));
        QCOMPARE(form->ComboBox1->currentIndex(), -1);
        QTest::qWait(20);
        QCOMPARE(changes, 0);
        QVERIFY(!form->Button2->isEnabled());
        form->ComboBox1->setFocus();
        form->ComboBox1->lineEdit()->selectAll();
        typeText("/DEV/TTYA");
        QTRY_COMPARE(changes, 9);
        QCOMPARE(form->ComboBox1->currentText(), QString("/DEV/TTYACM0"));
        QVERIFY(form->Button2->isEnabled());
        // Enter gives the text the item's spelling: the same choice, no change.
        pressKey(Qt::Key_Return);
        QCOMPARE(form->ComboBox1->currentText(), QString("/dev/ttyACM0"));
        QTest::qWait(20);
        QCOMPARE(changes, 9);
    }

    // Enter, on the main keys or the keypad, presses the focused button as
    // Space does; once, however long it is held. A disabled button and a
    // drop-down list take no press.
    void buttonKeys_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("repeats"); // auto-repeated presses after the first
        QTest::addColumn<int>("presses");
        QTest::newRow("Return") << "Button3" << true << int(Qt::Key_Return) << 0 << 0 << 1;
        QTest::newRow("keypad Enter") << "Button3" << true << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0 << 1;
        QTest::newRow("Space") << "Button3" << true << int(Qt::Key_Space) << 0 << 0 << 1;
        QTest::newRow("Return held") << "Button1" << true << int(Qt::Key_Return) << 0 << 5 << 1;
        QTest::newRow("Ctrl+Return") << "Button3" << true << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0 << 0;
        QTest::newRow("Return on a disabled button") << "Button3" << false << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("Return in a drop-down list") << "ComboBox2" << true << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("keypad Enter in a drop-down list")
            << "ComboBox1" << true << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0 << 0;
    }
    void buttonKeys()
    {
        QFETCH(QString, focus);
        QFETCH(bool, enabled);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, repeats);
        QFETCH(int, presses);
        int pressed = 0;
        for (QPushButton *b : {form->Button1, form->Button2, form->Button3, form->Button4}) {
            b->setEnabled(true);
            connect(b, &QPushButton::clicked, this, [&] { ++pressed; });
        }
        // The handlers would open a dialog or close the window.
        form->Button1->disconnect(form.get());
        form->Button4->disconnect(form.get());
        QWidget *target = control(focus);
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target);
        target->setEnabled(enabled);
        // A disabled widget has lost the focus; the key is sent to it all the same.
        QWindow *window = form->windowHandle();
        const auto send = [&](QEvent::Type type, bool repeat) {
            if (enabled)
                qt_handleKeyEvent(window, type, key, Qt::KeyboardModifiers(modifiers), {}, repeat);
            else
                QTest::sendKeyEvent(type == QEvent::KeyPress ? QTest::Press : QTest::Release, target, Qt::Key(key),
                                    QString(), Qt::KeyboardModifiers(modifiers));
        };
        send(QEvent::KeyPress, false);
        for (int i = 0; i < repeats; ++i) {
            send(QEvent::KeyRelease, true);
            send(QEvent::KeyPress, true);
        }
        send(QEvent::KeyRelease, false);
        QTest::qWait(20);
        QCOMPARE(pressed, presses);
    }

    // The tool bar offers no menu to hide it with, so the controls stay
    // where they are; the drop-down lists keep their copy and paste menu.
    void toolBarStays()
    {
        // Every menu shown, with its entries: one may close again by itself.
        struct MenuSpy : QObject {
            QList<QStringList> shown;
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (auto *menu = qobject_cast<QMenu *>(o); menu && e->type() == QEvent::Show) {
                    QStringList entries;
                    for (QAction *a : menu->actions())
                        entries << a->text();
                    shown << entries;
                }
                return false;
            }
        } spy;
        qApp->installEventFilter(&spy);
        const auto rightClick = [](QWidget *w, QPoint at) {
            QContextMenuEvent click(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
            QApplication::sendEvent(w, &click);
            QTest::qWait(20);
            while (QWidget *popup = QApplication::activePopupWidget())
                popup->close();
        };
        const auto layout = [&] {
            QList<QRect> places;
            for (QWidget *w : form->findChildren<QWidget *>())
                places << QRect(w->mapTo(form.get(), QPoint(0, 0)), w->size());
            return places;
        };
        const QList<QRect> before = layout();
        rightClick(form->ToolBar1, {5, 10});
        rightClick(form->ToolBar1, {600, 10});
        QCOMPARE(spy.shown, QList<QStringList>());
        QVERIFY(form->ToolBar1->isVisible());
        QCOMPARE(layout(), before);

        rightClick(form->ComboBox1->lineEdit(), {5, 5});
        QCOMPARE(spy.shown.size(), 1);
        QVERIFY2(spy.shown[0].filter("Paste").size() == 1, qPrintable(spy.shown[0].join(", ")));
        qApp->removeEventFilter(&spy);
    }

    // A row wider than the list is cut at its right edge: no scroll bar
    // takes room from the rows, and the rows never move sideways. The last
    // row is the one the list sizes its rows by.
    void longRowsAreCut()
    {
        QListWidget *list = form->ListBox1;
        const QSize viewport = list->viewport()->size();
        std::string binary(1 << 20, '\0');
        for (std::size_t i = 0; i < binary.size(); ++i)
            binary[i] = char(i % 256);
        for (const std::string &line : {std::string(300, 'W'), binary}) {
            form->linjekoe()->leggTil(line);
            form->visLinjer();
            QTest::qWait(20);
            QVERIFY(!list->horizontalScrollBar()->isVisible());
            QCOMPARE(list->viewport()->size(), viewport);
            const QPoint at = list->viewport()->rect().center();
            QWheelEvent sideways(at, list->viewport()->mapToGlobal(at), {}, {-120, 0}, Qt::NoButton, Qt::NoModifier,
                                 Qt::NoScrollPhase, false);
            QApplication::sendEvent(list->viewport(), &sideways);
            QCOMPARE(list->horizontalScrollBar()->value(), 0);
        }
    }

    // Outer height minus 200 is the list's height; a 14th of it the limit.
    void paintFitsTheList_data()
    {
        QTest::addColumn<int>("outerHeight");
        QTest::addColumn<int>("listHeight");
        QTest::addColumn<int>("limit");
        QTest::newRow("designed size") << 386 << 186 << 13;
        QTest::newRow("exactly 14 pixels of list") << 214 << 14 << 1;
        QTest::newRow("one pixel less") << 213 << 13 << 0;
        QTest::newRow("tall") << 900 << 700 << 50;
    }
    void paintFitsTheList()
    {
        QFETCH(int, outerHeight);
        QFETCH(int, listHeight);
        QFETCH(int, limit);
        const int extra = form->frameGeometry().height() - form->height();
        form->resize(700, outerHeight - extra);
        QTRY_COMPARE(form->frameGeometry().height(), outerHeight);
        QTRY_COMPARE(form->ListBox1->height(), listHeight);
        QCOMPARE(form->ListBox1->width(), form->frameGeometry().width() - 50);
        QCOMPARE(form->ant_linjer, limit);
    }

    // A paint that changes nothing changes nothing, and paints don't loop.
    void paintSettles()
    {
        QTRY_COMPARE(form->ant_linjer, 13);
        int paints = 0;
        struct Counter : QObject {
            int *n;
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint)
                    ++*n;
                return false;
            }
        } counter;
        counter.n = &paints;
        form->installEventFilter(&counter);
        const QSize before = form->ListBox1->size();
        form->repaint();
        QTest::qWait(100);
        QCOMPARE(form->ListBox1->size(), before);
        QCOMPARE(form->ant_linjer, 13);
        QVERIFY2(paints <= 2, qPrintable(QString::number(paints)));
        form->removeEventFilter(&counter);
    }

    void errorBoxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::newRow("digit last") << "I/O error 32"
                                    << "I/O error 32.";
        QTest::newRow("letter last") << "File access denied"
                                     << "File access denied.";
        QTest::newRow("apostrophe sorts before the full stop") << "Invalid data type for 'COM1'"
                                                               << "Invalid data type for 'COM1'";
        QTest::newRow("full stop already") << "Done."
                                           << "Done.";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("non-ASCII last") << "Feil på linje ø"
                                        << "Feil på linje ø.";
    }
    void errorBoxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, text);
        QCOMPARE(platform::errorBoxText(message), text);
    }

    void applicationTitle_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("title");
        QTest::newRow("mixed case, one extension") << "SerielLogg.exe"
                                                   << "Seriellogg";
        QTest::newRow("up to the first dot") << "A.B.C"
                                             << "A";
        QTest::newRow("lower case, no dot") << "seriellogg"
                                            << "seriellogg";
        QTest::newRow("dot first") << ".hidden"
                                   << "";
        QTest::newRow("letters beyond ASCII") << "ÆØÅ.x"
                                              << "Æøå";
    }
    void applicationTitle()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, title);
        QCOMPARE(platform::applicationTitle(fileName), title);
    }

    // An error leaving a handler shows the box, titled with the program
    // file's name; the window carries on.
    void errorLeavingAHandler()
    {
        ModalWatcher watcher;
        form->SaveDialog1->Choose("/nonexistent-folder/x.csv");
        form->ComboBox1->setTextQuietly("/dev/null");
        form->ComboBox2->setTextQuietly("9600");
        form->Button2->setEnabled(true);
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QTRY_COMPARE(watcher.boxTexts, QStringList{"I/O error 3."});
        QCOMPARE(watcher.boxTitles, QStringList{"tst_window"});
        QVERIFY(form->Button2->isEnabled());
        QVERIFY(!form->Button3->isEnabled());
    }

    void closeButtonClosesTheWindow()
    {
        QTest::mouseClick(form->Button4, Qt::LeftButton);
        QTRY_VERIFY(!form->isVisible());
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
