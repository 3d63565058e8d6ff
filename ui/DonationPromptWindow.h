#pragma once

#include <QString>

class QWidget;

namespace kestrow {

// Counts this launch and, at a milestone, shows the donation prompt.
// `languageCode` is "FR" for French, "EN" otherwise.
void ShowDonationPromptIfDue(const QString& languageCode, QWidget* parent = nullptr);

// Shows the prompt for `count` launches and, on Donate, opens the donation page.
void ShowDonationDialog(int count, const QString& languageCode, QWidget* parent = nullptr);

} // namespace kestrow
