#include "Unit8.h"

#include "ui_Unit8.h"

#include "codepage.h"
#include "convert.h"
#include "errorbox.h"
#include "exceptions.h"
#include "listbox.h"
#include "registry.h"
#include "sleepguard.h"
#include "wakeup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTime>
#include <QToolBar>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

TForm8 *Form8 = nullptr;
std::shared_ptr<TGPS_thread> T;

namespace {

const QString kIngenPort = QStringLiteral("-- Velg serieport");
const QString kIngenHastighet = QStringLiteral("-- Velg hastighet");
const QString kIngenFil = QStringLiteral("Velg filnavn");
// How the status of every recording that ended by itself begins.
const QString kStoppet = QStringLiteral("Opptaket stoppet: ");

std::string filsti(const QString &navn)
{
    return QFile::encodeName(navn).toStdString();
}

// The list repaints at most 12.5 times a second, each time a frame after
// the first line it shows arrived: lines that stream in come in batches no
// one could read faster, and a GPS receiver's sentences of one fix (73 ms
// apart at 9600 baud) are drawn together.
constexpr std::chrono::milliseconds kBildeintervall{80};

// Closing never waits longer than this for the captures' last writes: a
// file that does not take them (a FIFO nobody reads, a hung network file
// system) must not freeze the window for good.
constexpr std::chrono::seconds kLukkefrist{5};

// How often a recording syncs what it wrote and looks whether its file is
// still there.
constexpr std::chrono::seconds kSjekkintervall{1};
// How long after Stopp a line that has not ended yet may take to end.
constexpr std::chrono::seconds kStoppfrist{1};
// The tick may come this much early when the recording is awake anyway,
// and this much late when it waits.
constexpr std::chrono::milliseconds kSjekkSlakk{250};
// Bytes short of a full block wait about this long for the rest of it, so
// that a slow device's lines reach the file within a second or two.
constexpr std::chrono::milliseconds kRestVenter = kSjekkintervall - kSjekkSlakk;
// Lines taken from the port before they go to the window, and the clock is
// read, while the port has more without a pause.
constexpr std::size_t kParti = 256;

// How long the recordings may take to save before the computer sleeps; the
// system waits a few seconds at most (logind's InhibitDelayMaxSec, 5 s).
constexpr std::chrono::seconds kSovefrist{3};

QString ufullstendigMelding(const QStringList &filer)
{
    QStringList linjer;
    for (const QString &fil : filer)
        linjer << fil + QStringLiteral(" could not be written completely");
    return linjer.join(u'\n');
}

void meldPaaStderr(const QStringList &filer)
{
    if (!filer.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(ufullstendigMelding(filer)));
}

} // namespace

TForm8::TForm8(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm8>()), m_saveDialog(std::make_unique<platform::TSaveDialog>()),
      m_linjekoe(std::make_shared<TLinjekoe>())
{
    ui->setupUi(this);
    Label5 = ui->Label5;
    Label3 = ui->Label3;
    Label2 = ui->Label2;
    ListBox1 = ui->ListBox1;
    ComboBox1 = ui->ComboBox1;
    Button1 = ui->Button1;
    StatusBar1 = ui->StatusBar1;
    ToolBar1 = ui->ToolBar1;
    Button2 = ui->Button2;
    Button3 = ui->Button3;
    ComboBox2 = ui->ComboBox2;
    SaveDialog1 = m_saveDialog.get();
    Button4 = ui->Button4;

    // The designed label sizes fit the designed font; a substitute may be wider.
    for (QLabel *label : {Label5, Label3, Label2})
        label->adjustSize();
    // A screen reader names a field by its label, each field's buddy. The
    // toolkit names a drop-down list by its text and only ties the label to
    // it; the text box inside, which has the focus, takes the label's name.
    for (const auto &[label, felt] : {std::pair{Label5, ComboBox1}, std::pair{Label3, ComboBox2}})
        felt->lineEdit()->setAccessibleName(label->text());
    // Rows of the designed 13 pixels, whatever font the system substitutes.
    ListBox1->setItemDelegate(new platform::ListBoxRows(ListBox1, 13));
    // The rows are drawn anew at every frame; text that needs no shaping
    // (the lines of most devices) then costs half as much.
    QFont rader = ListBox1->font();
    rader.setStyleStrategy(QFont::PreferNoShaping);
    ListBox1->setFont(rader);
    ComboBox1->setTextQuietly(kIngenPort);
    ComboBox2->setTextQuietly(kIngenHastighet);

    m_panel = new QLabel(QStringLiteral("Velg port, hastighet og fil"), StatusBar1);
    // Long texts are cut off at the right instead of widening the window.
    m_panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    StatusBar1->addWidget(m_panel, 1);

    ListBox1->setFocus();

    const auto handler = [this](void (TForm8::*metode)(QObject *)) {
        return [this, metode] { platform::guarded(this, [&] { (this->*metode)(sender()); }); };
    };
    connect(Button1, &QPushButton::clicked, this, handler(&TForm8::Button1Click));
    connect(Button2, &QPushButton::clicked, this, handler(&TForm8::Button2Click));
    connect(Button3, &QPushButton::clicked, this, handler(&TForm8::Button3Click));
    connect(Button4, &QPushButton::clicked, this, handler(&TForm8::Button4Click));
    connect(ComboBox1, &platform::TComboBox::Change, this, handler(&TForm8::ComboBox1Change));
    connect(ComboBox2, &platform::TComboBox::Change, this, handler(&TForm8::ComboBox1Change));
    connect(ComboBox1, &platform::TComboBox::DropDown, this, handler(&TForm8::ComboBox1DropDown));

    // The first line waits a frame for those that come with it; the window
    // wakes once, when the frame is due.
    m_vekking = new platform::DelayedWake([this] { visLinjer(); }, this);
    m_linjekoe->settVekker([this] { m_vekking->arm(kBildeintervall); });

    m_tegnsett = std::make_unique<platform::CodePage>(platform::systemCodePage());
    m_sovevakt = new platform::SleepGuard(QStringLiteral("seriellogg"), this);
    m_sovevakt->beforeSleep = [this] { lagreFoerSovn(); };
}

TForm8::~TForm8()
{
    stoppAlle();
    for (auto &a : m_forlatte)
        if (!a->isFinished()) // still blocked in a write: it ends with the process
            new std::shared_ptr<TGPS_thread>(std::move(a));
}

QString TForm8::panelText() const
{
    return m_panel->text();
}

void TForm8::setPanelText(const QString &text)
{
    // The label tells a screen reader of each new text as a change of its
    // name, as long as it has no fixed accessible name of its own.
    m_panel->setText(text);
}

bool TForm8::event(QEvent *e)
{
    if (e->type() == QEvent::WindowActivate && !m_aktivert) {
        m_aktivert = true;
        platform::guarded(this, [this] { FormActivate(this); });
    }
    return QMainWindow::event(e);
}

void TForm8::paintEvent(QPaintEvent *e)
{
    QMainWindow::paintEvent(e);
    platform::guarded(this, [this] { FormPaint(this); });
}

void TForm8::closeEvent(QCloseEvent *e)
{
    const QStringList ufullstendige = stoppAlle();
    if (!ufullstendige.isEmpty())
        platform::showErrorBox(this, ufullstendigMelding(ufullstendige));
    QMainWindow::closeEvent(e);
}

void TForm8::avslutt(int status)
{
    m_avsluttes = true;
    meldPaaStderr(stoppAlle());
    close();
    // Every loop, a modal dialog's included, so nothing waits for a person.
    QCoreApplication::exit(status);
}

void TForm8::skjermenBorte()
{
    m_avsluttes = true;
    meldPaaStderr(stoppAlle());
}

void TForm8::FormActivate(QObject *)
{
    ant_linjer = 18;
    Comportliste();
    // Some platforms activate the window only after its first paint.
    update();
}

void TForm8::Comportliste()
{
    leggTilPorter(&platform::TComboBox::addItemsQuietly);
}

void TForm8::ComboBox1DropDown(QObject *)
{
    // A receiver plugged in after the window opened is offered too; one
    // that went away stays, in case it comes back.
    leggTilPorter(&platform::TComboBox::insertNewItemsQuietly);
}

void TForm8::leggTilPorter(void (platform::TComboBox::*legg)(const QStringList &))
{
    platform::TRegistry registry(platform::KEY_READ);
    registry.RootKey = platform::HKEY_LOCAL_MACHINE;
    registry.OpenKeyReadOnly("HARDWARE\\DEVICEMAP\\SERIALCOMM");
    QStringList porter;
    std::exception_ptr feil;
    try {
        for (const std::string &n : registry.GetValueNames())
            porter << QString::fromStdU16String(registry.ReadString(n));
    } catch (...) {
        // The ports before a value of another type are listed all the same.
        feil = std::current_exception();
    }
    (ComboBox1->*legg)(porter);
    if (feil)
        std::rethrow_exception(feil);
}

void TForm8::FormPaint(QObject *)
{
    const QRect ytre = frameGeometry();
    const QSize ny(ytre.width() - 50, ytre.height() - 200);
    if (ListBox1->size() != ny)
        ListBox1->resize(ny);
    ant_linjer = ListBox1->height() / 14;
}

void TForm8::Button4Click(QObject *)
{
    close();
}

void TForm8::Button1Click(QObject *Sender)
{
    SaveDialog1->Execute(this);
    setPanelText(SaveDialog1->FileName);
    ComboBox1Change(Sender);
}

void TForm8::ComboBox1Change(QObject *)
{
    // A dialog closed by the program's end must not empty a recorded file.
    if (m_avsluttes)
        return;
    // Emptied once for each file chosen with OK, when all three choices
    // are first made after it: a Cancel, or a later change of port or speed
    // (a key, a wheel turn), must never wipe what was recorded meanwhile,
    // nor retry an emptying that failed.
    if (ComboBox1->currentText() != kIngenPort && ComboBox2->currentText() != kIngenHastighet &&
        SaveDialog1->FileName != kIngenFil && SaveDialog1->TakeChoice()) {
        platform::TextFile fil;
        fil.assign(filsti(SaveDialog1->FileName), platform::systemCodePage());
        fil.rewrite();
        fil.close();
    }
    Button2->setEnabled(true);
}

void TForm8::Button2Click(QObject *)
{
    // A worker may have ended before its finished signal was connected.
    ryddArbeidere();
    auto arbeider = std::make_shared<TGPS_thread>();
    connect(
        arbeider.get(), &QThread::finished, this,
        [this, a = arbeider.get()] {
            arbeiderEndt(a);
            ryddArbeidere();
            oppdaterSovevakt();
        },
        Qt::QueuedConnection);
    {
        std::lock_guard lock(m_arbeiderLaas);
        m_arbeidere.push_back(arbeider);
    }
    // A port that did not open records nothing: the recording that runs
    // stays the one Stopp stops.
    if (!arbeider->portApnet())
        return;
    T = arbeider;
    Button3->setEnabled(true);
    Button2->setEnabled(false);
    oppdaterSovevakt();
}

void TForm8::Button3Click(QObject *)
{
    // T may be a worker that has already ended on its own: harmless.
    if (T)
        T->requestInterruption();
    Button3->setEnabled(false);
    Button2->setEnabled(true);
    oppdaterSovevakt();
}

void TForm8::oppdaterSovevakt()
{
    std::shared_ptr<TGPS_thread> nyeste;
    {
        std::lock_guard lock(m_arbeiderLaas);
        for (const auto &a : m_arbeidere)
            if (a->tarOpp())
                nyeste = a;
    }
    if (nyeste)
        m_sovevakt->hold(QStringLiteral("Tar opp linjer fra ") + nyeste->port() + QStringLiteral(" til ") +
                         nyeste->filnavn());
    else
        m_sovevakt->release();
}

void TForm8::lagreFoerSovn()
{
    std::vector<std::shared_ptr<TGPS_thread>> arbeidere;
    {
        std::lock_guard lock(m_arbeiderLaas);
        arbeidere = m_arbeidere;
    }
    for (const auto &a : arbeidere)
        a->lagreNaa();
    const QDeadlineTimer frist(kSovefrist);
    for (const auto &a : arbeidere)
        a->ventPaaLagring(frist);
}

void TForm8::visLinjer()
{
    // What arrives from now on wakes the window again.
    TLinjekoe::Parti parti = m_linjekoe->hent();
    if (parti.linjer.empty() && parti.statuser.empty())
        return;
    // The newest recording speaks for the status bar; an older one only
    // when it lost lines, which the person must learn of. A recording that
    // stopped by itself asks for attention: the person has likely left the
    // window in the background for hours.
    for (const TLinjekoe::Status &status : parti.statuser) {
        if (status.slag != TLinjekoe::Status::Tap && !(T && status.opptak == T->nummer()))
            continue;
        if (status.slag != TLinjekoe::Status::Underveis)
            QApplication::alert(this);
        setPanelText(QString::fromUtf8(status.tekst));
    }
    if (parti.linjer.empty())
        return;

    const int nye = static_cast<int>(parti.linjer.size());
    const Trimming t = beregnTrimming(ListBox1->count(), nye, ant_linjer);
    if (t.fjernTil > 1)
        ListBox1->model()->removeRows(1, t.fjernTil - 1);
    // The text work is done for the rows that are added, not for every line.
    std::u16string tekst;
    const auto rad = [&](const std::string &linje) {
        tekst.clear();
        m_tegnsett->decode(linje, tekst);
        forkort(tekst);
        visUkjenteByte(tekst);
        return QString::fromStdU16String(tekst);
    };
    QStringList tillegg;
    tillegg.reserve(nye - t.forsteNye + 1);
    if (t.beholdForste)
        tillegg << rad(parti.linjer.front());
    for (int i = t.forsteNye; i < nye; ++i)
        tillegg << rad(parti.linjer[static_cast<std::size_t>(i)]);
    ListBox1->addItems(tillegg);
    // Laid out now, so that the next paint shows the new rows; left to the
    // view, a paint of the list without rows could come first.
    ListBox1->doItemsLayout();
    m_linjekoe->gjenbruk(std::move(parti.linjer));
}

bool TForm8::leserFra(const QString &port)
{
    // Links such as /dev/serial/by-id/... name the same device differently.
    const auto enhet = [](const QString &navn) {
        const QString sti = QFileInfo(navn).canonicalFilePath();
        return sti.isEmpty() ? navn : sti;
    };
    const QString denne = enhet(port);
    std::lock_guard lock(m_arbeiderLaas);
    return std::any_of(m_arbeidere.begin(), m_arbeidere.end(), [&](const std::shared_ptr<TGPS_thread> &a) {
        return a->portApnet() && !a->harEndt() && !a->isInterruptionRequested() && !a->venterPaaPorten() &&
               enhet(a->port()) == denne;
    });
}

void TForm8::arbeiderEndt(TGPS_thread *arbeider)
{
    // Only compared while unknown: a worker no longer in T may be gone.
    if (arbeider != T.get())
        return;
    // The window must not look as if it still records.
    if (arbeider->endteAvSegSelv()) {
        Button2->setEnabled(true);
        Button3->setEnabled(false);
    }
}

void TForm8::ryddArbeidere()
{
    std::lock_guard lock(m_arbeiderLaas);
    std::erase_if(m_arbeidere, [this](const std::shared_ptr<TGPS_thread> &a) {
        if (!a->harEndt() || a == T)
            return false;
        a->wait();
        if (a->skrivingFeilet())
            m_dataTapt = true;
        return true;
    });
}

QStringList TForm8::stoppAlle()
{
    // A lost display is reported on a thread of the toolkit's own, maybe
    // while a signal's ending runs here: the second caller waits until the
    // first has written everything, as the process ends once it returns.
    std::lock_guard stopper(m_stoppLaas);
    // No line is handed to the window once it is closing.
    m_linjekoe->settVekker({});
    std::vector<std::shared_ptr<TGPS_thread>> arbeidere;
    {
        std::lock_guard lock(m_arbeiderLaas);
        arbeidere.swap(m_arbeidere);
    }
    for (const auto &a : arbeidere)
        a->stoppForLukking();
    const QDeadlineTimer frist(kLukkefrist);
    QStringList ufullstendige;
    for (const auto &a : arbeidere) {
        if (!a->wait(frist)) {
            ufullstendige << a->filnavn();
            // A thread blocked in a write cannot be destroyed.
            std::lock_guard lock(m_arbeiderLaas);
            m_forlatte.push_back(a);
        } else if (a->skrivingFeiletVedLukking()) {
            ufullstendige << a->filnavn();
        }
        if (a->skrivingFeilet())
            m_dataTapt = true;
    }
    if (!ufullstendige.isEmpty())
        m_dataTapt = true;
    if (T && std::find(arbeidere.begin(), arbeidere.end(), T) != arbeidere.end())
        T.reset();
    // A lost display may end the program from another thread: the bus
    // connection goes with the process then, and the hold with it.
    if (QThread::currentThread() == thread())
        m_sovevakt->release();
    return ufullstendige;
}

TGPS_thread::TGPS_thread()
    : m_linjekoe(Form8->linjekoe()), m_filnavn(Form8->SaveDialog1->FileName), m_port(Form8->ComboBox1->currentText()),
      m_lagres(QStringLiteral("Data lagret i ") + m_filnavn + QStringLiteral(" fra ") + m_port +
               QStringLiteral(" med hastighet ") + Form8->ComboBox2->currentText()),
      m_nummer(Form8->nyttOpptak())
{
    csvfile.assign(filsti(Form8->SaveDialog1->FileName), platform::systemCodePage());
    csvfile.append();
    ferdig = false;
    Comport = std::make_unique<ACOMPORTLib_TLB::TComPort>(ACOMPORTLib_TLB::CoComPort::Create());
    Comport->Set_Device(Form8->ComboBox1->currentText().toStdU16String());
    Comport->Set_BaudRate(platform::StrToInt(Form8->ComboBox2->currentText().toStdString()));
    Comport->Set_HardwareFlowControl(Comport->asFLOWCONTROL_DISABLE());
    Comport->Set_DSRFlowControl(Comport->asFLOWCONTROL_DISABLE());
    Comport->Set_CTSFlowControl(Comport->asFLOWCONTROL_DISABLE());
    Comport->Set_DTRFlowControl(Comport->asFLOWCONTROL_DISABLE());
    Comport->Set_RTSFlowControl(Comport->asFLOWCONTROL_DISABLE());
    Comport->Open();
    const int32_t feil = Comport->LastError();
    if (Comport->LastError() != 0) {
        // The component cannot tell a recording that runs from one that
        // was stopped and still waits for its last line; the window can.
        Form8->ListBox1->addItem(Form8->leserFra(m_port)
                                     ? QStringLiteral("Cannot open serial port ") + m_port +
                                           QStringLiteral(": a recording in this program is reading from it.")
                                     : QString::fromStdU16String(Comport->GetErrorDescription(feil)));
        // Nothing will be written: the file is free at once for the next Start.
        csvfile.close();
    } else {
        m_portApnet = true;
        Form8->setPanelText(m_lagres);
    }
    start();
}

TGPS_thread::~TGPS_thread()
{
    if (isRunning()) {
        stoppForLukking();
        wait();
    }
}

void TGPS_thread::run()
{
    Execute();
    {
        std::lock_guard lock(m_lagreLaas);
        m_endt = true;
    }
    m_lagret.notify_all();
}

void TGPS_thread::lagreNaa()
{
    {
        std::lock_guard lock(m_lagreLaas);
        ++m_lagringerBedt;
        m_lagreBedt = true;
    }
    try {
        Comport->Wake();
    } catch (...) {
        // It looks at the request within a second all the same.
    }
}

bool TGPS_thread::ventPaaLagring(QDeadlineTimer frist)
{
    std::unique_lock lock(m_lagreLaas);
    return m_lagret.wait_for(lock, frist.remainingTimeAsDuration(),
                             [this] { return m_lagringerGjort >= m_lagringerBedt || m_endt.load(); });
}

void TGPS_thread::lagre()
{
    std::unique_lock lock(m_lagreLaas);
    const std::uint64_t bedt = m_lagringerBedt;
    m_lagreBedt = false;
    lock.unlock();
    csvfile.save();
    lock.lock();
    m_lagringerGjort = bedt;
    lock.unlock();
    m_lagret.notify_all();
}

void TGPS_thread::Execute()
{
    using Clock = std::chrono::steady_clock;
    using namespace ACOMPORTLib_TLB;
    if (!m_portApnet)
        return;
    std::string lesefeil, skrivefeil;
    QString borte;
    bool midtILinje = false; // pieces of a line written, its end not yet
    bool venter = false;     // the port has gone; waiting for it
    bool tommer = false;     // the port closed here: what it holds, then the end
    std::optional<Clock::time_point> stoppSett;
    // Since when the bytes short of a block have waited, as far as the clock
    // was looked at: a block written since means they came after it.
    Clock::time_point restSiden;
    std::uint64_t skrevet = 0;
    Clock::time_point nesteSjekk = Clock::now() + kSjekkintervall;
    std::size_t utenKlokke = 0; // lines taken since the clock was read
    std::string del;
    // Whole lines the port had already when it handed over the one before,
    // taken with it in one call; the first antallFlere of them, from iFlere.
    std::vector<std::string> flere;
    std::size_t iFlere = 0, antallFlere = 0;
    const auto les = [&](int32_t ms) {
        if (iFlere < antallFlere) {
            std::swap(del, flere[iFlere++]);
            return int32_t(rpLineEnd);
        }
        const int32_t hva = Comport->ReadPartBytes(ms, del);
        if (hva == rpLineEnd) {
            antallFlere = Comport->ReadLinesBytes(kParti, flere);
            iFlere = 0;
        }
        return hva;
    };

    // About once a second: bytes that waited long enough for their block to
    // fill reach the file, what was written reaches the disk, and the file
    // is looked at; a little early or late, so that the tick rides on the
    // wake-ups of a device that sends once a second rather than waking the
    // thread beside them. False when the file is gone.
    const auto tikk = [&](Clock::time_point naa) {
        if (!csvfile.hasPending() || csvfile.bytesWritten() != skrevet) {
            restSiden = naa;
            skrevet = csvfile.bytesWritten();
        }
        if (naa + kSjekkSlakk < nesteSjekk)
            return true;
        nesteSjekk = naa + kSjekkintervall;
        if (csvfile.hasPending() && naa - restSiden >= kRestVenter)
            csvfile.flush();
        csvfile.sync();
        const auto der = csvfile.presence();
        if (der == platform::TextFile::Presence::Here)
            return true;
        borte = kStoppet + m_filnavn +
                (der == platform::TextFile::Presence::Gone
                     ? QStringLiteral(" er borte (slettet, flyttet eller avmontert)")
                     : QStringLiteral(" kan ikke skrives lenger: filsystemet er skrivebeskyttet"));
        return false;
    };

    try {
        for (;;) {
            // What the port has in hand is taken without a look at the clock.
            int32_t hva = les(0);
            if (hva == rpNothing || ++utenKlokke >= kParti) {
                // Before it waits, and now and then in a stream without a
                // pause: the lines go to the window in one go, full blocks
                // to the file in one write, and the tick comes when due.
                gi();
                if (csvfile.hasFullBlock())
                    csvfile.flushFullBlocks();
                utenKlokke = 0;
                const Clock::time_point naa = Clock::now();
                if (!tikk(naa))
                    break;
                if (hva == rpNothing) {
                    // Until the next tick, a little late too, or until a line
                    // cut off by Stopp is due to end.
                    Clock::time_point frist = nesteSjekk + kSjekkSlakk;
                    if (stoppSett && midtILinje && !tommer)
                        frist = std::min(frist, *stoppSett + kStoppfrist);
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(frist - naa).count();
                    hva = les(static_cast<int32_t>(std::clamp<long long>(ms, 0, INT32_MAX)));
                }
            }
            switch (hva) {
            case rpPart:
                csvfile.bufferPartBytes(del);
                vis(del);
                midtILinje = true;
                break;
            case rpLineEnd:
                ++m_mottatt;
                csvfile.bufferLineBytes(del);
                if (midtILinje)
                    vis(del);
                else
                    std::swap(linje, del); // the whole line: no copy
                legg();
                midtILinje = false;
                break;
            case rpPortGone:
                venter = true;
                m_venter = true;
                // What it sent must not wait in memory for a port that may
                // never come back.
                gi();
                csvfile.flush();
                meld("Venter på " + m_port + " (borte siden " + QTime::currentTime().toString("HH:mm:ss") + ")");
                break;
            case rpPortHeld: {
                const TComPort::PortUserInfo bruker = Comport->PortUser();
                meld("Venter på " + m_port + " (brukes av " +
                     (bruker.pid > 0
                          ? QString::fromStdU16String(bruker.name) + ", prosess " + QString::number(bruker.pid)
                          : QStringLiteral("et annet program")) +
                     ")");
                break;
            }
            case rpPortBack:
                venter = false;
                m_venter = false;
                meld(m_lagres);
                break;
            }
            // The computer is about to sleep: what was received goes to
            // the disk first.
            if (m_lagreBedt.load(std::memory_order_relaxed)) {
                gi();
                lagre();
            }

            if (!isInterruptionRequested() || m_lukkes || tommer)
                continue;
            // Stopp: after the next line, as ever; at once while the port is
            // gone; a line that does not end within a second is ended here,
            // with what the port has of it.
            const Clock::time_point naa = Clock::now();
            if (!stoppSett)
                stoppSett = naa;
            if (venter) {
                meld(m_lagres); // as after any Stopp
                break;
            }
            if (hva == rpLineEnd)
                break;
            if (midtILinje && naa >= *stoppSett + kStoppfrist) {
                Comport->Close();
                tommer = true;
            }
        }
    } catch (const platform::EInOutError &e) {
        skrivefeil = e.what();
    } catch (const std::exception &e) {
        lesefeil = e.what();
    } catch (...) {
        lesefeil = "Unknown error";
    }
    if (midtILinje && skrivefeil.empty()) {
        // The line the end cut off is ended, so the file holds whole lines.
        try {
            csvfile.bufferLineBytes({});
            legg();
        } catch (const std::exception &e) {
            skrivefeil = e.what();
        }
    }
    gi();
    try {
        csvfile.close();
    } catch (const std::exception &e) {
        if (skrivefeil.empty())
            skrivefeil = e.what();
    }
    try {
        Comport->Close();
    } catch (...) {
    }
    // A failed write is news whenever it comes, Stopp or not; while the
    // window closes it is named there. Closing ends the read on purpose.
    if (!skrivefeil.empty())
        m_skrivingFeilet = true;
    if (!skrivefeil.empty() && m_lukkes)
        m_feiletVedLukking = true;
    else if (!skrivefeil.empty())
        meld(stoppmelding(skrivefeil), TLinjekoe::Status::Tap);
    else if (!borte.isEmpty())
        meld(borte, TLinjekoe::Status::Tap);
    else if (!lesefeil.empty() && !m_lukkes && !tommer)
        meld(kStoppet + QString::fromStdString(lesefeil), TLinjekoe::Status::Stoppet);
}

void TGPS_thread::legg()
{
    if (m_iParti == m_parti.size())
        m_parti.emplace_back();
    // The place's room, cleared when the window took its last line, is
    // where the next line is read into.
    std::swap(m_parti[m_iParti++], linje);
}

void TGPS_thread::gi()
{
    if (m_iParti == 0)
        return;
    m_linjekoe->overta(m_parti, m_iParti);
    m_iParti = 0;
}

void TGPS_thread::meld(const QString &tekst, TLinjekoe::Status::Slag slag)
{
    m_linjekoe->meldStatus({m_nummer, slag, tekst.toStdString()});
}

void TGPS_thread::vis(const std::string &del)
{
    // The list shows no more of a line than a row holds.
    if (linje.size() < TLinjekoe::kMaksByte)
        linje.append(del, 0, std::min(del.size(), TLinjekoe::kMaksByte - linje.size()));
}

QString TGPS_thread::stoppmelding(const std::string &feil) const
{
    const QString start = kStoppet + QString::fromStdString(feil) + QStringLiteral(" – ");
    // Lines written but refused by the disk may be gone after all: no
    // count that could read as if nothing was lost.
    if (csvfile.syncRefused())
        return start + QStringLiteral("disken nektet å lagre det som ble skrevet til ") + m_filnavn +
               QStringLiteral(", så linjer fra dette opptaket kan mangle der");
    // What the file kept: every line up to the failure, whole.
    return start + m_filnavn + QStringLiteral(" har ") + QString::number(csvfile.linesWritten()) +
           QStringLiteral(" av ") + QString::number(m_mottatt) + QStringLiteral(" linjer fra dette opptaket");
}

void TGPS_thread::stoppForLukking()
{
    m_lukkes = true;
    requestInterruption();
    try {
        Comport->Close();
    } catch (...) {
    }
}
