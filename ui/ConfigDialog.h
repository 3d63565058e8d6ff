#pragma once

#include "storage/StorageConfig.h"

#include <QDialog>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace kestrow {

class TLabeledEdit;

// The storage settings dialog: endpoint, access key, secret key and bucket,
// a connection test, and the interface language.
class TfrmConfig : public QDialog {
    Q_OBJECT
public:
    explicit TfrmConfig(QWidget* parent = nullptr);

    // Shows the record's four edited fields; provider and region are not shown.
    void LoadFrom(const TStorageConfig& config);
    // The four edits, trimmed, on an empty record: provider spCloudflareR2,
    // empty region.
    TStorageConfig ResultConfig() const;

    void OnChangeTracking();
    void sbLANGClick(QToolButton* button);
    void bbtTestConnectionClick();
    void bbtHelpClick();

    // The first start: a line above the fields that says what Kestrow needs
    // and where to get it, and a link to the help's table of providers.
    void ShowWelcome();
    void bbtProvidersClick();

private:
    void FormCreate();
    void Translate();

    QGroupBox* gbLangue;
    QToolButton* sbENG;
    QToolButton* sbFRA;
    QButtonGroup* FLanguageGroup;
    TLabeledEdit* ledtEndpoint;
    TLabeledEdit* ledtAccessKeyId;
    TLabeledEdit* ledtSecretAccessKey;
    TLabeledEdit* ledtBucket;
    QPushButton* bbtTestConnection;
    QWidget* Panel1;
    QPushButton* bbtHelp;
    QPushButton* bbtOk;
    QWidget* Panel3;
    QPushButton* bbtCancel;
    QLabel* lblWelcome = nullptr;
    QPushButton* bbtProviders = nullptr;
};

// Removes leading and trailing white space and control characters.
QString TrimmedField(const QString& text);

// Runs the dialog modally on the caller's record. True when the user
// confirmed with OK, the record then replaced by the dialog's result; false
// otherwise, the record left exactly as it was. `welcome`: the first start's
// dialog, with its welcome line.
[[nodiscard]] bool ShowStorageConfigDialog(TStorageConfig& config, QWidget* parent = nullptr, bool welcome = false);

} // namespace kestrow
