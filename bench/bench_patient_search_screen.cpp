// Measures the patient search screen, offscreen at 1280x800, over an index of 100,000
// patients made with PatientIndex::fromSummaries:
//  (a) per keystroke, the text change through the search to the model, the selection and the
//      footer, against the bare PatientIndex::search of the same text and filter, typing
//      queries character by character (empty, letters, digits, no match) under every filter
//      (target: median and 99th percentile each within 2x);
//  (b) painting the visible rows after a query that keeps all 100,000 against one that keeps
//      20 (target: within 1.2x).
// Both comparisons run in alternating rounds after a warm-up.

#include "screens/patient_search_screen.h"
#include "services/patient_index.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;
using services::PatientFilter;
using services::PatientSummary;

namespace {

constexpr int kPatients = 100000;
constexpr int kKept = 20; // patients named with the rare word below
constexpr int kRounds = 7;
constexpr int kPaintRounds = 41;
constexpr qint64 kNow = 1765000000000;
constexpr qint64 kDay = 86400000;

QList<PatientSummary> makeClinic() {
    static const QStringList words = {"Asha", "Ravi",   "Kumar", "Sharma", "Priya", "Meera", "Rao",   "Iyer",
                                      "Das",  "Nair",   "Singh", "Patel",  "Gupta", "Reddy", "Joshi", "Khan",
                                      "Anil", "Sunita", "Vijay", "Devi",   "Arjun", "Kavya", "Rohan", "Sneha"};
    QRandomGenerator random(42);
    QList<PatientSummary> all;
    all.reserve(kPatients);
    for (int i = 0; i < kPatients; ++i) {
        PatientSummary p;
        p.id = QStringLiteral("patient-%1").arg(i);
        p.patientCode = QStringLiteral("QV-%1").arg(i + 1, 6, 10, QChar(u'0'));
        QStringList name;
        for (int w = 0, n = 1 + int(random.bounded(3)); w < n; ++w)
            name << words[int(random.bounded(words.size()))];
        if (i % (kPatients / kKept) == 0)
            name << QStringLiteral("Quillfeather");
        p.name = name.join(u' ');
        p.mobile = QString::number(6 + random.bounded(4)) +
                   QStringLiteral("%1").arg(random.bounded(1000000000), 9, 10, QChar(u'0'));
        p.ageYears = random.bounded(90);
        p.gender = random.bounded(2) ? QStringLiteral("FEMALE") : QStringLiteral("MALE");
        if (random.bounded(10) < 6)
            p.lastVisitAt = kNow - qint64(random.bounded(400)) * kDay;
        for (int f = 0, n = random.bounded(20) == 0 ? 1 + int(random.bounded(3)) : 0; f < n; ++f)
            p.flags << services::PatientFlagSummary{QStringLiteral("f%1-%2").arg(i).arg(f), QStringLiteral("CHRONIC"),
                                                    QStringLiteral("Diabetes type 2"),
                                                    f == 0 ? QStringLiteral("CRITICAL") : QStringLiteral("WARNING")};
        all << p;
    }
    return all;
}

struct Figures {
    double median;
    double p99;
};

Figures figuresOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))]};
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform says so each time the footer's new text asks the window to
    // resize; nothing else it says is silenced.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        if (!message.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QApplication app(argc, argv);
    const services::PatientIndex index = services::PatientIndex::fromSummaries(makeClinic());
    auto noOpen = [](const PatientSummary&) {};
    screens::PatientSearchScreen screen(
        index, noOpen, noOpen, noOpen, [](std::optional<QString>) {},
        [](QString, screens::PatientDetails) -> QCoro::Task<std::optional<QString>> {
            return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        },
        nullptr, nullptr, [] { return kNow; });
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    QLineEdit* field = screen.searchField();

    const QStringList queries = {QString(),
                                 QStringLiteral("asha"),
                                 QStringLiteral("kumar s"),
                                 QStringLiteral("98765"),
                                 QStringLiteral("QV-0012"),
                                 QStringLiteral("zzqx")};
    const QList<PatientFilter> filters = {PatientFilter::all, PatientFilter::seenThisMonth, PatientFilter::withFlags};

    // (a) keystrokes: the screen's whole step against the bare search, alternating per text.
    std::vector<double> screenMs, bareMs;
    qint64 sink = 0;
    for (int round = 0; round <= kRounds; ++round) {
        const bool warmUp = round == 0;
        for (PatientFilter filter : filters) {
            field->clear();
            screen.setFilter(filter);
            for (const QString& query : queries) {
                // A text no query starts with, so that every timed step changes the text.
                field->setText(QStringLiteral("#"));
                QApplication::processEvents();
                for (qsizetype n = query.isEmpty() ? 0 : 1; n <= query.size(); ++n) {
                    const QString text = query.left(n);
                    QElapsedTimer timer;
                    const bool screenFirst = (n + round) % 2 == 0;
                    for (int side = 0; side < 2; ++side) {
                        const bool onScreen = (side == 0) == screenFirst;
                        timer.start();
                        if (onScreen) {
                            field->setText(text);
                            sink += screen.result().rows.size();
                        } else {
                            sink += index.search(text, kNow, filter).rows.size();
                        }
                        const double ms = double(timer.nsecsElapsed()) / 1e6;
                        if (!warmUp)
                            (onScreen ? screenMs : bareMs).push_back(ms);
                    }
                    // Painting is not part of the keystroke: let it happen between them.
                    QApplication::processEvents();
                }
            }
        }
    }
    const Figures s = figuresOf(screenMs), b = figuresOf(bareMs);
    std::printf("(a) %zu keystrokes over %d patients (%lld queries typed x 3 filters x %d rounds)\n", screenMs.size(),
                kPatients, qint64(queries.size()), kRounds);
    std::printf("    screen step: median %.3f ms, p99 %.3f ms\n", s.median, s.p99);
    std::printf("    bare search: median %.3f ms, p99 %.3f ms\n", b.median, b.p99);
    std::printf("    ratio: median %.2fx, p99 %.2fx (target within 2x)\n", s.median / b.median, s.p99 / b.p99);

    // (b) painting the visible rows: all patients against the twenty named Quillfeather.
    screen.setFilter(PatientFilter::all);
    QWidget* viewport = screen.listView()->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> allMs, fewMs;
    for (int round = 0; round <= kPaintRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool all = (side == 0) == (round % 2 == 0);
            field->setText(all ? QString() : QStringLiteral("quillfeather"));
            if (!all && screen.result().rows.size() != kKept) {
                std::printf("expected %d rows, got %lld\n", kKept, qint64(screen.result().rows.size()));
                return 1;
            }
            QElapsedTimer timer;
            timer.start();
            viewport->render(&image);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (round > 0)
                (all ? allMs : fewMs).push_back(ms);
        }
    }
    const Figures pa = figuresOf(allMs), pf = figuresOf(fewMs);
    std::printf("(b) painting the visible rows, %d rounds: %d rows kept: median %.3f ms, p99 %.3f ms; %d kept: median "
                "%.3f ms, p99 %.3f ms; ratio of medians %.2fx (target within 1.2x)\n",
                kPaintRounds, kPatients, pa.median, pa.p99, kKept, pf.median, pf.p99, pa.median / pf.median);
    if (sink < 0)
        std::printf("%lld\n", sink);
    return 0;
}
