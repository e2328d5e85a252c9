#pragma once
// The configuration commands of the main window: the view for the structure selected in the
// device tree, the menu "Konfiguration" (write until restart or permanently, description-table
// configuration, save, load, standard configuration, recent files, comparison, factory reset),
// the confirmation of a write, and the bundle dialog of the command line.
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <vector>

#include "app/config_document.h"
#include "bundle/bundle.h"
#include "common/startup.h"
#include "config/konfig_tool.h"

class QTableWidget;
class QTreeWidgetItem;
class QMenu;

namespace tavview {

class CMainFrame;
class EventBridge;
struct FrameHooks;

namespace cmd {
inline constexpr int KonfigBisNeustart = 32872;
inline constexpr int KonfigDauerhaft = 32921;
inline constexpr int KonfigBeschreibung = 33114;
inline constexpr int KonfigSpeichernPc = 32923;
inline constexpr int KonfigLadenPc = 32925;
inline constexpr int KonfigStandard = 33002;
inline constexpr int KonfigVergleichen = 33151;
inline constexpr int KonfigAenderungen = 32992;
inline constexpr int KonfigRecentFirst = 32782;  // up to 32797; four are kept
}  // namespace cmd

// Why a configuration command does nothing: the user is told which row to select.
inline constexpr const char* kNoConfiguredDeviceText =
    "Kein Gerät mit gelesener Konfiguration ist verbunden.";
inline constexpr const char* kSelectDeviceRowText =
    "Mehrere Geräte sind verbunden. Bitte wählen Sie im Gerätebaum eine Zeile des Geräts, für "
    "das der Befehl gelten soll.";
inline constexpr const char* kNoConfigurationReadText =
    "Von diesem Gerät wurde keine Konfiguration gelesen.";

// What a write would change, one line per parameter; "Schreiben" confirms.
class CDlgConfigChanges final : public QDialog {
    Q_OBJECT
public:
    CDlgConfigChanges(const std::vector<tav::ConfigChange>& changes, const QString& question,
                      bool canWrite, QWidget* parent = nullptr);
    QTableWidget* table() const { return m_table; }

private:
    QTableWidget* m_table = nullptr;
};

class CConfigCommands final : public QObject {
    Q_OBJECT
public:
    CConfigCommands(CMainFrame& frame, CConfigDocument& doc, EventBridge& events, tav::Ui& ui);

    // Asked before every write; the default shows CDlgConfigChanges.
    void setConfirm(ConfirmChanges confirm) { m_confirm = std::move(confirm); }
    // Asked for file names; the defaults show the file dialogs of the commands.
    std::function<QString(const QString& title, const QString& filter, bool save)> askFile;

    void runCommand(int id);
    // The structure of the selected tree row, if any.
    std::optional<StructureKey> selectedKey() const;
    std::optional<uint32_t> selectedPort() const;
    QMenu* menu() const { return m_menu; }

private:
    void selectionChanged();
    void relabelTree();
    void reloadView();
    void rebuildRecent();
    std::optional<StructureKey> keyOf(const QTreeWidgetItem* item) const;
    bool needDevice(std::optional<uint32_t>& port);
    // "Konfiguration vom PC laden" on a converter of the single-byte protocol: true when the
    // selected device is one (its file is then queued for the search to write).
    bool loadIntoConverter();

    CMainFrame& m_frame;
    CConfigDocument& m_doc;
    tav::Ui& m_ui;
    ConfirmChanges m_confirm;
    QMenu* m_menu = nullptr;
    QMenu* m_recent = nullptr;
};

// The command-line actions "Zip", ".imz" and "Konfig" (runs on the search worker); other
// actions go to `previous`. `konfigUsb` gives the reading tool its USB link; empty: libusb
// with the vendor and product ids of the settings.
void installConfigCommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui,
                              tav::CKonfigTool::UsbFactory konfigUsb = {});
// The ports the reading tool offers: the serial ports of the connection list, then USB.
std::vector<tav::KonfigPort> KonfigPortsOf(tav::ConnectionManager& manager);

// CDlgMakeIMT: creates a bundle from a folder, or lists and unpacks one.
class CDlgMakeIMT final : public QDialog {
    Q_OBJECT
public:
    CDlgMakeIMT(tav::Ui& ui, const QString& bundle, QWidget* parent = nullptr);
    const tav::MakeImtState& state() const { return m_state; }

private:
    tav::Ui& m_ui;
    tav::MakeImtState m_state;
};

}  // namespace tavview
