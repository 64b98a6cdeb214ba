// The main window and the capture worker.
#pragma once

#include "ACOMPORTLib_TLB.h"
#include "Linjekoe.h"
#include "combobox.h"
#include "savedialog.h"
#include "textfile.h"

#include <QDeadlineTimer>
#include <QMainWindow>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
class CodePage;
class DelayedWake;
class SleepGuard;
} // namespace platform

class QLabel;
class QListWidget;
class QPushButton;
class QStatusBar;
class QToolBar;
class TGPS_thread;

namespace Ui {
class TForm8;
}

class TForm8 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm8(QWidget *parent = nullptr);
    ~TForm8() override;

    QLabel *Label5;
    QLabel *Label3;
    QLabel *Label2;
    QListWidget *ListBox1;
    platform::TComboBox *ComboBox1;
    QPushButton *Button1;
    QStatusBar *StatusBar1;
    QToolBar *ToolBar1;
    QPushButton *Button2;
    QPushButton *Button3;
    platform::TComboBox *ComboBox2;
    platform::TSaveDialog *SaveDialog1;
    QPushButton *Button4;

    int32_t ant_linjer = 0;

    void FormActivate(QObject *Sender);
    void FormPaint(QObject *Sender);
    void Button1Click(QObject *Sender);
    void ComboBox1Change(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void Button4Click(QObject *Sender);
    void ComboBox1DropDown(QObject *Sender);
    void Comportliste();

    // The status bar's one text panel.
    QString panelText() const;
    void setPanelText(const QString &text);

    const std::shared_ptr<TLinjekoe> &linjekoe() const { return m_linjekoe; }
    // Applies what the workers have handed over; normally runs by itself.
    void visLinjer();

    // Ends the program as Lukk does, for a signal: every capture stopped and
    // written, then the event loops end with `status`.
    void avslutt(int status);
    // The display is gone and the toolkit is about to end the process: every
    // capture stopped and written. May run on any thread.
    void skjermenBorte();
    // Whether some capture of this run could not write everything it
    // received: the program then ends with status 1.
    bool dataTapt() const { return m_dataTapt.load(); }
    // Whether a recording of this window that has not been stopped reads
    // from the device `port` names, and has it open.
    bool leserFra(const QString &port);
    // A number for a recording that starts, new in this run.
    std::uint64_t nyttOpptak() { return ++m_opptak; }

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    // Hands the serial ports the system has registered, in its order, to
    // `legg` of the port list; then raises for a value that is no port.
    void leggTilPorter(void (platform::TComboBox::*legg)(const QStringList &));
    void arbeiderEndt(TGPS_thread *arbeider);
    // Holds off idle suspend while some recording runs, named by the
    // newest; lets go once none does.
    void oppdaterSovevakt();
    // The computer is about to sleep: every recording writes and syncs.
    void lagreFoerSovn();
    void ryddArbeidere();
    // Stops every capture and waits for each, at most kLukkefrist in all;
    // the files of those that could not write everything.
    QStringList stoppAlle();

    std::unique_ptr<Ui::TForm8> ui;
    std::unique_ptr<platform::TSaveDialog> m_saveDialog;
    QLabel *m_panel;
    bool m_aktivert = false;
    std::uint64_t m_opptak = 0;
    std::atomic<bool> m_avsluttes{false};
    std::atomic<bool> m_dataTapt{false};
    std::shared_ptr<TLinjekoe> m_linjekoe;
    std::mutex m_arbeiderLaas; // the display can be lost on another thread
    std::mutex m_stoppLaas;    // held while stoppAlle stops and waits
    std::vector<std::shared_ptr<TGPS_thread>> m_arbeidere;
    std::vector<std::shared_ptr<TGPS_thread>> m_forlatte; // past the deadline
    platform::DelayedWake *m_vekking;
    platform::SleepGuard *m_sovevakt;
    // Reads the lines it shows as text; the workers write them as bytes.
    std::unique_ptr<platform::CodePage> m_tegnsett;
};

// The capture: opens the file and the port on the UI thread, then reads,
// writes and hands over lines on its own thread until asked to stop.
class TGPS_thread : public QThread {
    Q_OBJECT
public:
    // Reads the choices from Form8; raises when anything fails.
    TGPS_thread();
    ~TGPS_thread() override;

    void Execute();

    // Before the computer sleeps: the worker writes everything it has
    // received and waits until it is on the disk. lagreNaa asks and returns
    // at once; ventPaaLagring waits for what was asked, until `frist`.
    void lagreNaa();
    bool ventPaaLagring(QDeadlineTimer frist);

    // Ends the capture for good: wakes the read by closing the port and keeps
    // reading until the port has handed back everything it had received.
    void stoppForLukking();
    bool harEndt() const { return m_endt.load(); }
    const QString &filnavn() const { return m_filnavn; }
    // Whether a write failed while the capture was being closed for good.
    bool skrivingFeiletVedLukking() const { return m_feiletVedLukking.load(); }
    // Whether the file did not get every line received.
    bool skrivingFeilet() const { return m_skrivingFeilet.load(); }
    // Whether it ended without Stopp or Lukk: the port refused, a write
    // failed, the file went away.
    bool endteAvSegSelv() const { return m_endt.load() && !isInterruptionRequested(); }
    // Whether it records, neither stopped nor ended.
    bool tarOpp() const { return m_portApnet && !m_endt.load() && !isInterruptionRequested(); }
    // Whether the port opened: a worker whose port did not has nothing to
    // record and ends at once.
    bool portApnet() const { return m_portApnet; }
    // Whether it waits for its port, gone or held by another program: the
    // port is not open here meanwhile.
    bool venterPaaPorten() const { return m_venter.load(); }
    const QString &port() const { return m_port; }
    // Tells this recording apart from every other of the run.
    std::uint64_t nummer() const { return m_nummer; }

    std::unique_ptr<ACOMPORTLib_TLB::TComPort> Comport;
    platform::TextFile csvfile;
    // The line read last, as the device sent it: it reaches the file
    // unchanged, and the window reads it as text only if it shows it.
    std::string linje;
    bool ferdig = false;

protected:
    void run() override;

private:
    void vis(const std::string &del);
    // The line read last to the batch for the window; the batch to it.
    void legg();
    void gi();
    void lagre();
    void meld(const QString &tekst, TLinjekoe::Status::Slag slag = TLinjekoe::Status::Underveis);
    QString stoppmelding(const std::string &feil) const;

    std::shared_ptr<TLinjekoe> m_linjekoe;
    QString m_filnavn;
    QString m_port;
    QString m_lagres; // the status bar's text while it records
    std::uint64_t m_nummer;
    bool m_portApnet = false;
    std::atomic<bool> m_lukkes{false};
    std::atomic<bool> m_endt{false};
    std::atomic<bool> m_venter{false};
    std::atomic<bool> m_skrivingFeilet{false};
    std::atomic<bool> m_feiletVedLukking{false};
    // Asked for and done saves before sleep, counted; guarded by m_lagreLaas.
    std::atomic<bool> m_lagreBedt{false};
    std::mutex m_lagreLaas;
    std::condition_variable m_lagret;
    std::uint64_t m_lagringerBedt = 0, m_lagringerGjort = 0;
    long m_mottatt = 0;               // lines received
    std::vector<std::string> m_parti; // lines for the window, the first m_iParti of them
    std::size_t m_iParti = 0;
};

extern TForm8 *Form8;
extern std::shared_ptr<TGPS_thread> T;
