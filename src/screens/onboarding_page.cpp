/*
 * Builds the white scrolling page the onboarding screens sit in and the step parts that go into
 * it. onboardingPage gives the band and the column to a layout of its own, which works out the
 * page's height from its width; the scroll area sizes the page by that height and scrolls what
 * does not fit. The step helpers only assemble widgets for the caller to fill. A step's request
 * runs through onboardingAnswer, which turns an exception into a failure value, and
 * showStepFailure picks by that value the widget to pass on with the sentence.
 */
#include "screens/onboarding_page.h"

#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/plain_label.h"
#include "ui/rail.h"
#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

constexpr int kSideMargin = 16;
constexpr int kBottomMargin = 24;

// Wrapped text grows taller as it gets narrower, so an item whose height follows its width is
// asked for exactly that width.
int itemHeight(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

// The band across the full width, and the column centred under it, raised into the band's
// lower edge (a box layout cannot overlap its items).
class OverlapLayout : public QLayout {
public:
    OverlapLayout(QWidget* band, QWidget* column, int maxWidth, QWidget* parent)
        : QLayout(parent)
        , m_maxWidth(maxWidth) {
        setContentsMargins(0, 0, 0, 0);
        // The column is added last, so it lies above the band.
        addChildWidget(band);
        addChildWidget(column);
        m_band = new QWidgetItem(band);
        m_column = new QWidgetItem(column);
    }
    // takeAt gives nothing away, so the two items are deleted here. The widgets inside them are
    // not: addChildWidget made them children of the page.
    ~OverlapLayout() override {
        delete m_band;
        delete m_column;
    }

    void addItem(QLayoutItem* item) override { delete item; }
    int count() const override { return 2; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? m_band : index == 1 ? m_column : nullptr; }
    QLayoutItem* takeAt(int) override { return nullptr; }

    bool hasHeightForWidth() const override { return true; }
    // The overlap is taken off because the column starts 28 above the band's lower edge. A band of
    // 120 and a column of 500 make 120 - 28 + 500 + 24 = 616.
    int heightForWidth(int width) const override {
        const int bandHeight = itemHeight(m_band, width);
        return bandHeight - kBandOverlap + itemHeight(m_column, columnWidth(width)) + kBottomMargin;
    }
    QSize sizeHint() const override {
        const int width = m_maxWidth + 2 * kSideMargin;
        return {width, heightForWidth(width)};
    }
    // The height follows the width (the scroll area asks heightForWidth); a minimum taken at
    // the narrowest width would make every wider page scroll.
    QSize minimumSize() const override { return {m_column->minimumSize().width() + 2 * kSideMargin, 0}; }
    // Must place the parts by the same sums as heightForWidth, or the column's end is cut off or
    // empty space is left below it. In a page 1000 wide with a column limit of 440, the column
    // starts at (1000 - 440) / 2 = 280.
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const int bandHeight = itemHeight(m_band, rect.width());
        m_band->setGeometry(QRect(rect.x(), rect.y(), rect.width(), bandHeight));
        const int width = columnWidth(rect.width());
        const int x = rect.x() + (rect.width() - width) / 2;
        m_column->setGeometry(QRect(x, rect.y() + bandHeight - kBandOverlap, width, itemHeight(m_column, width)));
    }

private:
    // The column's own minimum wins over the side margins. With a limit of 440 and a minimum of
    // 280, a page of 400 gives 368, and one of 300 gives 280 instead of 268.
    int columnWidth(int width) const {
        return qMax(m_column->minimumSize().width(), qMin(m_maxWidth, width - 2 * kSideMargin));
    }

    int m_maxWidth;
    QWidgetItem* m_band = nullptr;
    QWidgetItem* m_column = nullptr;
};

} // namespace

QWidget* onboardingPage(ui::QvBrandHeader* band, QWidget* column, int maxWidth) {
    auto* content = new QWidget;
    new OverlapLayout(band, column, maxWidth, content);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    // It holds the page's choices and fields; it is no stop of its own for Tab.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(true);
    QPalette palette = scroll->viewport()->palette();
    palette.setColor(QPalette::Window, Qt::white);
    scroll->viewport()->setPalette(palette);
    content->setAutoFillBackground(true);
    content->setPalette(palette);
    return new ui::QvDesk(new ui::QvWindow(scroll));
}

QLabel* plainText(const QString& text, QWidget* parent) {
    return ui::qvPlainLabel(text, parent, true);
}

OnboardingColumn onboardingColumn(QWidget* firstStep, QWidget* secondStep) {
    OnboardingColumn made;
    made.column = new QWidget;
    made.layout = new QVBoxLayout(made.column);
    made.layout->setContentsMargins(0, 0, 0, 0);
    made.layout->setSpacing(16);
    made.firstCard = new ui::QvCard(firstStep);
    made.secondCard = new ui::QvCard(secondStep);
    made.layout->addWidget(made.firstCard);
    made.layout->addWidget(made.secondCard);
    return made;
}

QVBoxLayout* onboardingStep(QWidget* step, const QString& heading) {
    auto* layout = new QVBoxLayout(step);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new ui::QvSectionHead(heading));
    return layout;
}

QPushButton* onboardingBackButton(const QString& objectName, QWidget* parent, std::function<void()> onClick) {
    auto* back = new QPushButton(QStringLiteral("Back"), parent);
    back->setProperty("variant", QStringLiteral("text"));
    back->setObjectName(objectName);
    back->setIcon(ui::qvIcon(ui::IconName::ArrowBack, ui::qvColour(ui::Colour::Primary), 18));
    QObject::connect(back, &QPushButton::clicked, back, std::move(onClick));
    return back;
}

QCoro::Task<std::optional<StepFailure>> onboardingAnswer(OnboardingRequest request, QString doing) {
    std::optional<StepFailure> answer;
    try {
        // The call stands inside the try, so a throw before there is a task is caught as well.
        // request is a by-value parameter and lives in this coroutine's frame, which keeps a
        // lambda's captures alive while its task is awaited.
        QCoro::Task<std::optional<StepFailure>> asking = request();
        answer = co_await std::move(asking);
    } catch (...) {
        answer = StepFailure{ui::humanError(std::current_exception(), doing), StepFailure::Kind::way};
    }
    co_return answer;
}

void showStepFailure(const StepFailure& failure, QWidget* notice, QPushButton* pressed, QWidget* entry) {
    if (failure.kind == StepFailure::Kind::way)
        ui::qvShowRefusal(notice, pressed);
    else
        ui::qvShowRefusal(notice, entry);
}

} // namespace qv::screens
