// The form inputs' pages: the age group in its five states, and the follow-up list (a table
// from 820 of its own width, cards below), with a patient due tomorrow.

#include "pages.h"

#include "ui/age_entry.h"
#include "ui/flow_layout.h"
#include "ui/follow_up_list.h"
#include "ui/form_inputs.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::gallery {

namespace {

// The pictures do not change with the day they are drawn on.
qint64 galleryNow() {
    // Noon on 15 June 2024 in the computer's own time zone. The number of milliseconds differs
    // between zones, but read back as local time it is the same day, the one the follow-up page
    // passes as a date text.
    return QDateTime(QDate(2024, 6, 15), QTime(12, 0)).toMSecsSinceEpoch();
}

// Returns the widget it was given, so a page can be created and coloured in one expression.
QWidget* white(QWidget* page) {
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Qt::white);
    page->setPalette(palette);
    return page;
}

// Puts a caption over one age input in a box of its own. The error is passed in as finished text,
// and leaving it out means no error.
QWidget* ageSample(QWidget* page, const QString& title, ui::QvAgeController* controller,
                   const std::optional<QString>& error = std::nullopt) {
    auto* box = new QWidget(page);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(title, box);
    caption->setFont(ui::qvFont(ui::TextStyle::LabelSmall));
    layout->addWidget(caption);
    // The controllers are created without a parent, so the box takes ownership here and they are
    // deleted with it.
    controller->setParent(box);
    layout->addWidget(new ui::QvAgeInput(controller, error));
    layout->addStretch(1);
    return box;
}

// Fills in an item with the same age, doctor and note each time, so samples differ in what the
// caller passes. The details come from the id: 0412 gives P-0412.
ui::QvFollowUpItem sample(const QString& id, const QString& name, const QString& date, const QString& mobile,
                          std::optional<domain::FollowUpMark> mark = std::nullopt) {
    ui::QvFollowUpItem item;
    item.id = id;
    item.patientName = name;
    item.details = QStringLiteral("P-%1").arg(id);
    item.mobile = mobile;
    item.followUpDate = date;
    item.age = QStringLiteral("34y 2m");
    item.doctorName = QStringLiteral("Dr. Meera Iyer");
    item.note = QStringLiteral("Viral fever; review the blood count and the cough");
    item.mark = mark;
    item.onMark = [](domain::FollowUpMark) {};
    // Without a mobile number the call and WhatsApp callbacks stay empty functions, which can be
    // told apart from callbacks that do nothing.
    item.onCall = mobile.isEmpty() ? std::function<void()>() : [] {};
    item.onWhatsApp = mobile.isEmpty() ? std::function<void()>() : [] {};
    item.onHistory = [] {};
    return item;
}

// Against the gallery's day of 15 June, the items fall due one day ahead, on the day itself and
// already done, and five days ahead. The last also lacks a mobile number, a mark callback and an
// age, to show a row with gaps.
QList<ui::QvFollowUpItem> followUpSamples() {
    auto noMark = sample(QStringLiteral("0415"), QStringLiteral("Rohan Das"), QStringLiteral("2024-06-20"), QString());
    noMark.onMark = nullptr;
    noMark.age.reset();
    return {sample(QStringLiteral("0412"), QStringLiteral("Asha Verma"), QStringLiteral("2024-06-16"),
                   QStringLiteral("98765 43210")),
            sample(QStringLiteral("0413"), QStringLiteral("Imran Qureshi"), QStringLiteral("2024-06-15"),
                   QStringLiteral("+91 91234 56780"), domain::FollowUpMark::done),
            noMark};
}

// Writes the list's width and layout over it whenever it is resized.
class WidthCaption : public QObject {
public:
    // The list is the parent, so the filter is deleted with the list it watches. The caption is
    // only pointed to, and must exist as long as the list can be resized.
    WidthCaption(QLabel* caption, ui::QvFollowUpList* list)
        : QObject(list)
        , m_caption(caption)
        , m_list(list) {}

protected:
    // Qt has already stored the new size when it sends the resize event, so width() is current
    // here: 820 gives "820 WIDE: TABLE" and 819 gives CARDS. Passing the event to the base class,
    // which does not consume it, lets the list handle its own resize.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_list && event->type() == QEvent::Resize)
            m_caption->setText(QStringLiteral("%1 WIDE: %2")
                                   .arg(m_list->width())
                                   .arg(m_list->width() >= ui::QvFollowUpList::kTableWidth ? QStringLiteral("TABLE")
                                                                                           : QStringLiteral("CARDS")));
        return QObject::eventFilter(watched, event);
    }

private:
    QLabel* m_caption;
    ui::QvFollowUpList* m_list;
};

} // namespace

QWidget* agePage(const QString&) {
    auto* page = white(new QWidget);
    // Three samples to a line on a desk, one in a narrow window.
    auto* grid = new ui::QvFlowLayout(32, 24, page);
    grid->setContentsMargins(16, 24, 16, 24);
    const domain::Clock clock = [] { return galleryNow(); };
    auto* typed = new ui::QvAgeController(clock, std::nullopt, 4, 32);
    auto* partial = new ui::QvAgeController(clock);
    // This text must be set before the samples are built, because problem() is read once there and
    // its result is handed over as fixed text.
    partial->setDobText(QStringLiteral("12/0"));
    // February 2020 had 29 days, so this date has the right form but names no real day.
    auto* invalid = new ui::QvAgeController(clock, QStringLiteral("2020-02-30"));
    QWidget* samples[] = {
        ageSample(page, QStringLiteral("EMPTY"), new ui::QvAgeController(clock),
                  QStringLiteral("Enter the date of birth, or the age in years and months.")),
        ageSample(page, QStringLiteral("AGE TYPED BY HAND"), typed),
        ageSample(page, QStringLiteral("A PARTIAL DATE"), partial, partial->problem()),
        ageSample(page, QStringLiteral("A VALID DATE"), new ui::QvAgeController(clock, QStringLiteral("1985-06-16"))),
        ageSample(page, QStringLiteral("A DAY THAT DOES NOT EXIST"), invalid, invalid->problem()),
    };
    for (QWidget* sample : samples) {
        // Three samples take 960 and the side margins 32 more, so a line of three needs over 992
        // once the gaps are added.
        sample->setFixedWidth(320);
        grid->addWidget(sample);
    }
    return page;
}

QWidget* followUpsPage(const QString&) {
    // One list across the page: at 836 it has 820 and shows the table, at 835 the cards.
    auto* page = white(new QWidget);
    auto* layout = new QVBoxLayout(page);
    // These margins of 8 on each side are the 16 pixels between the page's width and the list's.
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* caption = new QLabel(page);
    caption->setFont(ui::qvFont(ui::TextStyle::LabelSmall));
    layout->addWidget(caption);
    // The date matches galleryNow(), and the id is that of the sample marked as done; change them
    // together.
    auto* list = new ui::QvFollowUpList(followUpSamples(), QStringLiteral("2024-06-15"), {QStringLiteral("0413")});
    layout->addWidget(list, 1);
    // The filter is installed before the page is shown, so the first resize already fills the
    // caption, which is empty until then.
    list->installEventFilter(new WidthCaption(caption, list));
    return page;
}

} // namespace qv::gallery
