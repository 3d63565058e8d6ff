#pragma once

#include <QDialog>
#include <QString>

namespace kestrow {

// The credits window: five headed groups of links to the web pages of what
// the program is made with.
class TfrmLibrairies : public QDialog {
    Q_OBJECT

public:
    explicit TfrmLibrairies(QWidget* parent = nullptr);

private:
    void WebLinkClick(const QString& address);
};

// Creates the window, shows it modally and destroys it when it closes.
void ShowLibrariesWindow(QWidget* parent = nullptr);

} // namespace kestrow
