#pragma once

// The frame the onboarding screens share: the brand band across the top of a white page that
// scrolls vertically, and under it a centred column whose top overlaps the band's lower edge.
// Also the pieces of the two-step screens: step cards, step headings, the Back button and
// the answer of a step's request.

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace qv::ui {
class QvBrandHeader;
}

namespace qv::screens {

inline constexpr int kBandOverlap = 28;

// The whole screen (desk, window, scrolling page) holding the band and the column; the column
// is at most maxWidth wide and 16 from the window's sides when narrower.
QWidget* onboardingPage(ui::QvBrandHeader* band, QWidget* column, int maxWidth);

// A label showing its text as given (never as rich text), wrapped.
QLabel* plainText(const QString& text, QWidget* parent = nullptr);

// The column of a two-step screen: each step in its card, one above the other; what goes
// under the cards is added to layout.
struct OnboardingColumn {
    QWidget* column = nullptr;
    QVBoxLayout* layout = nullptr;
    QWidget* firstCard = nullptr;
    QWidget* secondCard = nullptr;
};
OnboardingColumn onboardingColumn(QWidget* firstStep, QWidget* secondStep);

// A step's body with its heading on top; the step's fields and buttons go into the layout.
QVBoxLayout* onboardingStep(QWidget* step, const QString& heading);

// The "Back" text button of a first step; onClick decides whether going back is allowed.
QPushButton* onboardingBackButton(const QString& objectName, QWidget* parent, std::function<void()> onClick);

// A step that did not go through, as told by the code that caught the failure: the sentence
// to show, and whether the cloud refused what was typed (the step's own entry mends it) or the
// way failed (no connection, a time-out, a server error, the keyring), which names no entry.
struct StepFailure {
    enum class Kind { entry, way };
    QString sentence;
    Kind kind = Kind::way;

    bool operator==(const StepFailure&) const = default;
};

// What a step's request answers: none on success, else its failure; a request that throws
// fails the way, with the staff-facing sentence for a failure while doing what `doing` names.
using OnboardingRequest = std::function<QCoro::Task<std::optional<StepFailure>>()>;
QCoro::Task<std::optional<StepFailure>> onboardingAnswer(OnboardingRequest request, QString doing);

// Shows a step's failure, said by `notice` under the card, below the fold of a short window. A
// refusal of what was typed comes into view with the step's entry that puts it right (none, a
// code already accepted: the sentence holds the keyboard). When the way failed nothing typed is
// wrong: `pressed`, the step's button, keeps the keyboard to try again, the sentence beside it,
// and no field is marked.
void showStepFailure(const StepFailure& failure, QWidget* notice, QPushButton* pressed, QWidget* entry);

} // namespace qv::screens
