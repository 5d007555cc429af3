// LayoutEngine: a Cassowary linear constraint solver with strictly ordered priorities.
//
// Each distinct priority below required (1000) gets its own symbolic weight: any amount of error
// in a constraint of priority 751 outweighs every error of priorities up to 750, whatever their
// number (250, 265, 488, 489, 490, 740, 750, 999 all order strictly). Within one priority, errors
// add up with equal weight. Required constraints must hold; one that cannot is refused (reported
// by solve) and the rest are solved without it.
//
// The engine is built for one solution: add variables and constraints, then solve() once; the
// view layer rebuilds it for each layout pass. Not thread safe; use one engine per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dudodozo::platform::ui {

class LayoutEngine {
  public:
    using Variable = std::uint32_t;

    struct Term {
        Variable variable;
        double coefficient;
    };
    // sum(coefficient * variable) + constant
    struct Expression {
        std::vector<Term> terms;
        double constant = 0;

        Expression& add(Variable v, double coefficient = 1) {
            terms.push_back({v, coefficient});
            return *this;
        }
        Expression& addConstant(double value) {
            constant += value;
            return *this;
        }
        // Adds `other` times `factor`.
        Expression& add(const Expression& other, double factor = 1) {
            for (const auto& t : other.terms)
                terms.push_back({t.variable, t.coefficient * factor});
            constant += other.constant * factor;
            return *this;
        }
    };
    enum class Relation { lessThanOrEqual, equal, greaterThanOrEqual };
    static constexpr double kRequired = 1000;

    LayoutEngine();
    ~LayoutEngine();
    LayoutEngine(const LayoutEngine&) = delete;
    LayoutEngine& operator=(const LayoutEngine&) = delete;

    Variable addVariable(std::string name = "");
    // Adds `expression relation 0` at `priority` (1...1000; 1000 is required). Answers the
    // constraint's index for solve()'s report.
    std::size_t addConstraint(Expression expression, Relation relation, double priority);

    // Solves every constraint added. Answers the indexes of required constraints that could not
    // hold with the others (they were left out, in the order added).
    std::vector<std::size_t> solve();

    // The value of a variable after solve().
    double value(Variable v) const;
    const std::string& name(Variable v) const;
    std::size_t variableCount() const;
    std::size_t constraintCount() const;

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace dudodozo::platform::ui
