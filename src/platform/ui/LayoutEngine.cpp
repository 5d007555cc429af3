#include "platform/ui/LayoutEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace dudodozo::platform::ui {
namespace {

constexpr double kEpsilon = 1e-8;
bool nearZero(double v) {
    return std::fabs(v) < kEpsilon;
}

enum class Kind : std::uint8_t { invalid, external, slack, error, dummy };
using Symbol = std::uint32_t;
constexpr Symbol kInvalid = 0;

// A row of the tableau: basic = constant + sum(coefficient * symbol), cells sorted by symbol.
struct Row {
    std::vector<std::pair<Symbol, double>> cells;
    double constant = 0;

    auto find(Symbol s) {
        auto it = std::lower_bound(cells.begin(), cells.end(), s,
                                   [](const auto& c, Symbol v) { return c.first < v; });
        return (it != cells.end() && it->first == s) ? it : cells.end();
    }
    double coefficientFor(Symbol s) const {
        auto it = std::lower_bound(cells.begin(), cells.end(), s,
                                   [](const auto& c, Symbol v) { return c.first < v; });
        return (it != cells.end() && it->first == s) ? it->second : 0;
    }
    void insert(Symbol s, double coefficient) {
        auto it = std::lower_bound(cells.begin(), cells.end(), s,
                                   [](const auto& c, Symbol v) { return c.first < v; });
        if (it != cells.end() && it->first == s) {
            it->second += coefficient;
            if (nearZero(it->second)) cells.erase(it);
        } else if (!nearZero(coefficient)) {
            cells.insert(it, {s, coefficient});
        }
    }
    // Adds `other` times `coefficient`: one merge of the two sorted cell lists.
    void insert(const Row& other, double coefficient) {
        constant += other.constant * coefficient;
        std::vector<std::pair<Symbol, double>> merged;
        merged.reserve(cells.size() + other.cells.size());
        auto a = cells.begin(), ae = cells.end();
        auto b = other.cells.begin(), be = other.cells.end();
        while (a != ae || b != be) {
            if (b == be || (a != ae && a->first < b->first)) {
                merged.push_back(*a++);
            } else if (a == ae || b->first < a->first) {
                double v = b->second * coefficient;
                if (!nearZero(v)) merged.emplace_back(b->first, v);
                ++b;
            } else {
                double v = a->second + b->second * coefficient;
                if (!nearZero(v)) merged.emplace_back(a->first, v);
                ++a;
                ++b;
            }
        }
        cells = std::move(merged);
    }
    void remove(Symbol s) {
        auto it = find(s);
        if (it != cells.end()) cells.erase(it);
    }
    void reverseSign() {
        constant = -constant;
        for (auto& c : cells)
            c.second = -c.second;
    }
    // Solves the row for `s` (which must be in it): s = ... afterwards, s removed.
    void solveFor(Symbol s) {
        auto it = find(s);
        double coefficient = -1.0 / it->second;
        cells.erase(it);
        constant *= coefficient;
        for (auto& c : cells)
            c.second *= coefficient;
    }
    void solveFor(Symbol lhs, Symbol rhs) {
        insert(lhs, -1.0);
        solveFor(rhs);
    }
    void substitute(Symbol s, const Row& row) {
        auto it = find(s);
        if (it == cells.end()) return;
        double coefficient = it->second;
        cells.erase(it);
        insert(row, coefficient);
    }
};

// An objective whose coefficients are vectors compared lexicographically, highest priority first.
struct Objective {
    std::size_t levels = 0;
    std::map<Symbol, std::vector<double>> cells;
    std::vector<double> constant;
    // The symbols whose weights are lexicographically negative: the candidates to enter.
    std::set<Symbol> negatives;

    explicit Objective(std::size_t n = 0) : levels(n), constant(n, 0.0) {}

    static bool allZero(const std::vector<double>& w) {
        return std::all_of(w.begin(), w.end(), nearZero);
    }
    static bool isNegative(const std::vector<double>& w) {
        for (double v : w) {
            if (nearZero(v)) continue;
            return v < 0;
        }
        return false;
    }
    void add(Symbol s, const std::vector<double>& w, double factor) {
        auto [it, fresh] = cells.try_emplace(s, std::vector<double>(levels, 0.0));
        for (std::size_t i = 0; i < levels; ++i)
            it->second[i] += w[i] * factor;
        if (allZero(it->second)) {
            cells.erase(it);
            negatives.erase(s);
        } else if (isNegative(it->second)) {
            negatives.insert(s);
        } else {
            negatives.erase(s);
        }
    }
    void addRow(const Row& row, const std::vector<double>& w) {
        for (std::size_t i = 0; i < levels; ++i)
            constant[i] += w[i] * row.constant;
        for (const auto& [s, c] : row.cells)
            add(s, w, c);
    }
    void substitute(Symbol s, const Row& row) {
        auto it = cells.find(s);
        if (it == cells.end()) return;
        std::vector<double> w = std::move(it->second);
        cells.erase(it);
        negatives.erase(s);
        addRow(row, w);
    }
    void remove(Symbol s) {
        cells.erase(s);
        negatives.erase(s);
    }
};

}  // namespace

struct LayoutEngine::Impl {
    struct Constraint {
        Expression expression;
        Relation relation;
        double priority;
    };
    struct Tag {
        Symbol marker = kInvalid;
        Symbol other = kInvalid;
    };

    std::vector<std::string> names;
    std::vector<Constraint> constraints;
    std::vector<double> values;

    // The tableau of one solve.
    std::vector<Kind> kinds{Kind::invalid};
    std::vector<Symbol> varSymbols;
    std::map<Symbol, Row> rows;
    // For each symbol, the basic symbols whose rows may hold it (entries go stale and repeat;
    // readers check and compact).
    std::vector<std::vector<Symbol>> columns;
    std::vector<std::uint32_t> stamps;
    std::uint32_t stamp = 0;
    Objective objective;
    std::optional<Objective> artificial;
    std::map<double, std::size_t> levelOf;  // priority -> level, highest priority level 0

    Symbol newSymbol(Kind kind) {
        kinds.push_back(kind);
        columns.emplace_back();
        stamps.push_back(0);
        return static_cast<Symbol>(kinds.size() - 1);
    }

    void noteCells(Symbol basic, const Row& row) {
        for (const auto& [s, c] : row.cells)
            columns[s].push_back(basic);
    }

    void putRow(Symbol basic, Row row) {
        noteCells(basic, row);
        rows[basic] = std::move(row);
    }

    // The basic symbols whose rows hold `s` now, each once, in increasing order.
    std::vector<Symbol> rowsHolding(Symbol s) {
        ++stamp;
        std::vector<Symbol> live;
        for (Symbol b : columns[s]) {
            if (stamps[b] == stamp) continue;
            stamps[b] = stamp;
            auto it = rows.find(b);
            if (it != rows.end() && it->second.coefficientFor(s) != 0) live.push_back(b);
        }
        std::sort(live.begin(), live.end());
        columns[s] = live;
        return live;
    }

    void reset() {
        kinds.assign(1, Kind::invalid);
        columns.assign(1, {});
        stamps.assign(1, 0);
        varSymbols.clear();
        for (std::size_t i = 0; i < names.size(); ++i)
            varSymbols.push_back(newSymbol(Kind::external));
        rows.clear();
        objective = Objective(levelOf.size());
        artificial.reset();
    }

    std::vector<double> weight(double priority) const {
        std::vector<double> w(levelOf.size(), 0.0);
        w[levelOf.at(priority)] = 1.0;
        return w;
    }

    Row createRow(const Constraint& c, Tag& tag) {
        Row row;
        row.constant = c.expression.constant;
        for (const auto& t : c.expression.terms) {
            if (nearZero(t.coefficient)) continue;
            Symbol s = varSymbols[t.variable];
            auto it = rows.find(s);
            if (it != rows.end())
                row.insert(it->second, t.coefficient);
            else
                row.insert(s, t.coefficient);
        }
        bool required = c.priority >= kRequired;
        switch (c.relation) {
            case Relation::lessThanOrEqual:
            case Relation::greaterThanOrEqual: {
                double coefficient = c.relation == Relation::lessThanOrEqual ? 1.0 : -1.0;
                Symbol slack = newSymbol(Kind::slack);
                tag.marker = slack;
                row.insert(slack, coefficient);
                if (!required) {
                    Symbol error = newSymbol(Kind::error);
                    tag.other = error;
                    row.insert(error, -coefficient);
                    objective.add(error, weight(c.priority), 1.0);
                }
                break;
            }
            case Relation::equal: {
                if (!required) {
                    Symbol plus = newSymbol(Kind::error), minus = newSymbol(Kind::error);
                    tag.marker = plus;
                    tag.other = minus;
                    row.insert(plus, -1.0);
                    row.insert(minus, 1.0);
                    objective.add(plus, weight(c.priority), 1.0);
                    objective.add(minus, weight(c.priority), 1.0);
                } else {
                    Symbol dummy = newSymbol(Kind::dummy);
                    tag.marker = dummy;
                    row.insert(dummy, 1.0);
                }
                break;
            }
        }
        if (row.constant < 0) row.reverseSign();
        return row;
    }

    Symbol chooseSubject(const Row& row, const Tag& tag) const {
        for (const auto& [s, c] : row.cells)
            if (kinds[s] == Kind::external) return s;
        for (Symbol s : {tag.marker, tag.other}) {
            if (s != kInvalid && (kinds[s] == Kind::slack || kinds[s] == Kind::error) &&
                row.coefficientFor(s) < 0)
                return s;
        }
        return kInvalid;
    }

    bool allDummies(const Row& row) const {
        return std::all_of(row.cells.begin(), row.cells.end(),
                           [this](const auto& c) { return kinds[c.first] == Kind::dummy; });
    }

    void substitute(Symbol s, const Row& row) {
        for (Symbol basic : rowsHolding(s)) {
            rows[basic].substitute(s, row);
            noteCells(basic, row);
        }
        objective.substitute(s, row);
        if (artificial) artificial->substitute(s, row);
    }

    Symbol enteringSymbol(const Objective& obj) const {
        for (Symbol s : obj.negatives)
            if (kinds[s] != Kind::dummy) return s;
        return kInvalid;
    }

    std::map<Symbol, Row>::iterator leavingRow(Symbol entering) {
        double ratio = std::numeric_limits<double>::max();
        auto found = rows.end();
        for (Symbol basic : rowsHolding(entering)) {
            if (kinds[basic] == Kind::external) continue;
            auto it = rows.find(basic);
            double c = it->second.coefficientFor(entering);
            if (c < 0) {
                double r = -it->second.constant / c;
                if (r < ratio) {
                    ratio = r;
                    found = it;
                }
            }
        }
        return found;
    }

    // Pivots until no symbol can lower `obj` (the main objective, or the artificial one).
    bool optimize(bool useArtificial) {
        for (std::size_t guard = 0; guard < 100000; ++guard) {
            const Objective& obj = useArtificial ? *artificial : objective;
            Symbol entering = enteringSymbol(obj);
            if (entering == kInvalid) return true;
            auto it = leavingRow(entering);
            if (it == rows.end()) return false;  // unbounded: cannot happen with bounded errors
            Symbol leaving = it->first;
            Row row = std::move(it->second);
            rows.erase(it);
            row.solveFor(leaving, entering);
            substitute(entering, row);
            putRow(entering, std::move(row));
        }
        return false;
    }

    Symbol anyPivotableSymbol(const Row& row) const {
        for (const auto& [s, c] : row.cells)
            if (kinds[s] == Kind::slack || kinds[s] == Kind::error) return s;
        return kInvalid;
    }

    bool addWithArtificialVariable(const Row& row) {
        Symbol art = newSymbol(Kind::slack);
        putRow(art, row);
        artificial.emplace(1);
        artificial->addRow(row, {1.0});
        optimize(true);
        bool success = nearZero(artificial->constant[0]);
        artificial.reset();
        auto it = rows.find(art);
        if (it != rows.end()) {
            Row r = std::move(it->second);
            rows.erase(it);
            if (r.cells.empty()) return success;
            Symbol entering = anyPivotableSymbol(r);
            if (entering == kInvalid) return false;
            r.solveFor(art, entering);
            substitute(entering, r);
            putRow(entering, std::move(r));
        }
        for (Symbol basic : rowsHolding(art))
            rows[basic].remove(art);
        objective.remove(art);
        return success;
    }

    // Adds one constraint to the tableau; false when it is required and cannot hold.
    bool add(const Constraint& c) {
        Tag tag;
        Row row = createRow(c, tag);
        Symbol subject = chooseSubject(row, tag);
        if (subject == kInvalid && allDummies(row)) {
            if (!nearZero(row.constant)) return false;
            subject = tag.marker;
        }
        if (subject == kInvalid) {
            if (!addWithArtificialVariable(row)) return false;
        } else {
            row.solveFor(subject);
            substitute(subject, row);
            putRow(subject, std::move(row));
        }
        return optimize(false);
    }
};

LayoutEngine::LayoutEngine() : impl_(new Impl()) {}
LayoutEngine::~LayoutEngine() {
    delete impl_;
}

LayoutEngine::Variable LayoutEngine::addVariable(std::string name) {
    impl_->names.push_back(std::move(name));
    return static_cast<Variable>(impl_->names.size() - 1);
}

std::size_t LayoutEngine::addConstraint(Expression expression, Relation relation, double priority) {
    priority = std::clamp(priority, 1.0, kRequired);
    impl_->constraints.push_back({std::move(expression), relation, priority});
    return impl_->constraints.size() - 1;
}

std::vector<std::size_t> LayoutEngine::solve() {
    Impl& m = *impl_;
    m.levelOf.clear();
    std::vector<double> priorities;
    for (const auto& c : m.constraints)
        if (c.priority < kRequired) priorities.push_back(c.priority);
    std::sort(priorities.begin(), priorities.end(), std::greater<>());
    priorities.erase(std::unique(priorities.begin(), priorities.end()), priorities.end());
    for (std::size_t i = 0; i < priorities.size(); ++i)
        m.levelOf[priorities[i]] = i;

    // Required constraints first, so that a refused one is found before optional ones shape the
    // tableau; a refusal rebuilds the tableau from the accepted ones.
    std::vector<std::size_t> order(m.constraints.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return m.constraints[i].priority >= kRequired; });
    std::vector<std::size_t> accepted, refused;
    m.reset();
    for (std::size_t index : order) {
        if (m.add(m.constraints[index])) {
            accepted.push_back(index);
            continue;
        }
        refused.push_back(index);
        m.reset();
        for (std::size_t again : accepted)
            m.add(m.constraints[again]);
    }
    m.values.assign(m.names.size(), 0.0);
    for (std::size_t v = 0; v < m.names.size(); ++v) {
        auto it = m.rows.find(m.varSymbols[v]);
        m.values[v] = it == m.rows.end() ? 0.0 : it->second.constant;
    }
    std::sort(refused.begin(), refused.end());
    return refused;
}

double LayoutEngine::value(Variable v) const {
    return v < impl_->values.size() ? impl_->values[v] : 0.0;
}

const std::string& LayoutEngine::name(Variable v) const {
    return impl_->names.at(v);
}

std::size_t LayoutEngine::variableCount() const {
    return impl_->names.size();
}

std::size_t LayoutEngine::constraintCount() const {
    return impl_->constraints.size();
}

}  // namespace dudodozo::platform::ui
