#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace kestrow {

// Counts this launch and, at a milestone, shows the donation prompt.
// `languageCode` is "FR" for French, "EN" otherwise.
void ShowDonationPromptIfDue(const QString& languageCode, QWidget* parent = nullptr);

// Shows the prompt for `count` launches and, on Donate, opens the donation page.
void ShowDonationDialog(int count, const QString& languageCode, QWidget* parent = nullptr);

// Tests receive the page to open instead of a browser starting; an empty
// function restores QDesktopServices::openUrl.
using TOpenDonationPage = std::function<void(const QUrl& address)>;
void SetDonationPageOpener(TOpenDonationPage opener);

} // namespace kestrow
