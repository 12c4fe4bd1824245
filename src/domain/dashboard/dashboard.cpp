/*
 * Turns a project's execution protocols into a grid of results, by variant, test and SUT version.
 * The whole-grid path runs through matrixOf, which buckets the protocols by test, picks the latest
 * one for a cell and stores its index; build wraps it, first flattening the protocol map and
 * afterwards copying the chosen records into rows. A second path, from NewDashboardElement down
 * through GetResults to rowForVariant and latestIndex, decides one cell at a time by the same
 * rules, so a change to how a cell is decided has to be made in both. Case and sequence variants
 * share the templates and differ in the listedVersions overload and the row field they fill. No
 * state is carried from one call to the next.
 */
#include "domain/dashboard/dashboard.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace qrv::domain::dashboard {

namespace {

using VersionList = std::vector<std::shared_ptr<project::Version>>;

// The SUT versions a test lists: a case's newest version's, a sequence's computed ones.
const test::SUTVersions* listedVersions(const test::Case* c) {
    // A null test and a test without a newest version both end as nullptr, which applies and
    // matrixOf read as "applies nowhere". The pointer returned leads into the version record
    // itself, so that record has to outlive its use.
    const test::CaseVersion* v = c ? c->Newest() : nullptr;
    return v ? &v->Versions : nullptr;
}
const test::SUTVersions* listedVersions(const test::Sequence* s) {
    const test::SequenceVersion* v = s ? s->Newest() : nullptr;
    return v ? &v->SequenceInfo.Versions : nullptr;
}

// Whether the test lists a SUT version of that name with that variant.
template <class Test>
bool applies(const Test* t, const std::string& versionName, std::string_view variant) {
    const test::SUTVersions* listed = listedVersions(t);
    if (!listed) return false;
    auto it = listed->find(versionName);
    // A version can be present in the map with a null entry; that counts as not listed.
    return it != listed->end() && it->second && test::ContainsVariant(it->second->Variants, variant);
}

// The index of the latest counting protocol of one cell, or -1.
template <class Protocol>
std::ptrdiff_t latestIndex(const std::vector<Protocol>& protocols, const project::Version& version,
                           std::string_view variant) {
    std::ptrdiff_t best = -1;
    // The project's own version decides first: a protocol run against a variant that the version
    // does not list is ignored, even if its names match.
    if (!test::ContainsVariant(version.Variants, variant)) return best;
    timeutil::Time latest;  // the zero time: a protocol dated there never counts
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        const Protocol& p = protocols[i];
        // After is strict, so an equal date does not replace the earlier find. Protocols dated 3
        // May, 7 May and 7 May at indexes 0, 1 and 2 give index 1.
        if (p.SUTVersion == version.Name && p.SUTVariant == variant && p.ExecutionDate.After(latest)) {
            latest = p.ExecutionDate;
            best = static_cast<std::ptrdiff_t>(i);
        }
    }
    return best;
}

// Returns a reference to avoid copying the list, so a test without protocols needs an empty vector
// that outlives the call; the static one serves that. Otherwise the reference is good for as long
// as the map entry is.
template <class Protocol>
const std::vector<Protocol>& protocolsOf(const std::map<id::TestID, std::vector<Protocol>>& m, const id::TestID& id) {
    static const std::vector<Protocol> none;
    auto it = m.find(id);
    return it == m.end() ? none : it->second;
}

VersionList sortedVersionsOf(const project::Project* proj) {
    VersionList versions;
    if (proj) {
        versions.reserve(proj->Versions.size());
        for (const auto& [name, v] : proj->Versions) {
            // Null records are dropped here, which is why matrixOf can dereference its versions
            // without a check. The map key is not used; names are read from the record.
            if (v) versions.push_back(v);
        }
    }
    sortVersions(versions);
    return versions;
}

// A row of one test for one variant, by the per-cell steps.
template <class Row, class TestPtr, class Protocol>
Row rowForVariant(const TestPtr& t, const std::vector<Protocol>& protocols, const VersionList& versions,
                  std::string_view variant) {
    Row row;
    row.Results = decltype(row.Results)::Make();
    row.Protocols = decltype(row.Protocols)::Make();
    // The two row types name their test field differently, so the choice has to be made at compile
    // time; the discarded branch would not compile for the other type.
    if constexpr (std::is_same_v<Row, CaseResult>) row.TestCase = t;
    else row.TestSequence = t;
    for (const auto& v : versions) {
        // A cell that does not apply adds a result but no protocol, so the two lists cannot be
        // read with one index. With results NotApplicable, NotAssessed, NotAssessed for three
        // versions, Protocols has two entries and its entry 0 belongs to the second version. A
        // null version is treated as not applying, which keeps Results as long as versions.
        if (!v || !applies(t.get(), v->Name, variant)) {
            row.Results.push_back(test::NotApplicable);
            continue;
        }
        std::ptrdiff_t best = latestIndex(protocols, *v, variant);
        if (best < 0) {
            row.Protocols.push_back(Protocol{});
            row.Results.push_back(test::NotAssessed);
        } else {
            row.Protocols.push_back(protocols[static_cast<std::size_t>(best)]);
            row.Results.push_back(protocols[static_cast<std::size_t>(best)].Result);
        }
    }
    return row;
}

// The cells of every test at once: a test's protocols are walked once, each placed in the cells
// (SUT version × variant) it can count for, and then every row of the test is filled from that
// index. The cost is one pass over all protocols plus the cells, instead of a scan of the test's
// protocols for every cell.
template <class Protocol>
Matrix matrixOf(const project::Project* proj, const std::vector<const test::SUTVersions*>& listed,
                const std::vector<Protocol>& protocols, const std::vector<std::int32_t>& testOf) {
    Matrix m;
    m.Versions = sortedVersionsOf(proj);
    m.Variants = getAllVariantsOfProject(proj);
    m.Tests = listed.size();
    const VersionList& versions = m.Versions;
    const auto& variants = m.Variants;
    const std::size_t nv = versions.size();
    const std::size_t nx = variants.size();
    const std::size_t nt = listed.size();
    m.Cells.resize(nx * nt * nv);

    // The keys of this index and of versionIndex are views of the name strings held by m.Variants
    // and the version records. Neither may be changed or reordered while the indexes are in use,
    // or the views dangle or the positions go wrong.
    std::unordered_map<std::string_view, std::size_t> variantIndex;
    for (std::size_t x = 0; x < nx; ++x) variantIndex.emplace(variants[x].Name, x);
    // Version records may in principle share a name; a protocol counts for each of them.
    std::unordered_map<std::string_view, std::vector<std::size_t>> versionIndex;
    for (std::size_t v = 0; v < nv; ++v) versionIndex[versions[v]->Name].push_back(v);
    // Which cells the project itself offers: its version lists the variant.
    std::vector<char> offered(nv * nx, 0);
    for (std::size_t v = 0; v < nv; ++v) {
        for (const auto& variant : versions[v]->Variants) {
            auto it = variantIndex.find(variant.Name);
            // The working arrays are laid out version by version, with the variant innermost: cell
            // = v * nx + x. That differs from m.Cells, where the version is innermost.
            if (it != variantIndex.end()) offered[v * nx + it->second] = 1;
        }
    }

    // Each test's protocols, in their order.
    std::vector<std::size_t> start(nt + 1, 0);
    // A counting sort by test. Counts go one slot to the right so that the running sum below turns
    // them into start offsets. For testOf {1, 0, -1, 1} and two tests, start goes from {0, 1, 2}
    // to {0, 1, 3} and order becomes {1, 0, 3}: test 0 owns slot 0, test 1 owns slots 1 and 2, and
    // the -1 gets none.
    for (std::int32_t t : testOf) {
        if (t >= 0 && static_cast<std::size_t>(t) < nt) ++start[static_cast<std::size_t>(t) + 1];
    }
    for (std::size_t t = 0; t < nt; ++t) start[t + 1] += start[t];
    std::vector<std::int32_t> order(start[nt]);
    {
        // Write positions are advanced in a copy, because start is still needed to delimit each
        // test's range. Walking i upwards keeps a test's protocols in their given order, on which
        // the choice between equal dates depends.
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < testOf.size() && i < protocols.size(); ++i) {
            const std::int32_t t = testOf[i];
            if (t >= 0 && static_cast<std::size_t>(t) < nt)
                order[next[static_cast<std::size_t>(t)]++] = static_cast<std::int32_t>(i);
        }
    }

    // Scratch arrays for one test at a time, allocated once and reused for all tests.
    std::vector<std::int32_t> best(nv * nx);
    std::vector<timeutil::Time> bestDate(nv * nx);
    std::vector<char> applicable(nv * nx);
    for (std::size_t t = 0; t < nt; ++t) {
        // Without this reset a test would inherit the latest protocols and the applicability of
        // the test before it.
        std::fill(best.begin(), best.end(), -1);
        std::fill(bestDate.begin(), bestDate.end(), timeutil::Time{});
        std::fill(applicable.begin(), applicable.end(), 0);

        for (std::size_t k = start[t]; k < start[t + 1]; ++k) {
            const Protocol& p = protocols[static_cast<std::size_t>(order[k])];
            auto xi = variantIndex.find(p.SUTVariant);
            // A protocol naming a variant or a version that the project does not have has no cell
            // to go to and is passed over.
            if (xi == variantIndex.end()) continue;
            auto vi = versionIndex.find(p.SUTVersion);
            if (vi == versionIndex.end()) continue;
            for (std::size_t v : vi->second) {
                std::size_t cell = v * nx + xi->second;
                // Strictly later only: the first in list order wins among equal dates.
                if (offered[cell] && p.ExecutionDate.After(bestDate[cell])) {
                    bestDate[cell] = p.ExecutionDate;
                    // The index into protocols is kept, not the position k in order, since it ends
                    // up in Cell::Protocol for the caller to look up.
                    best[cell] = order[k];
                }
            }
        }

        // This is separate from offered: offered says what the project's version lists, applicable
        // what the test lists. Where the test lists a variant that the project's version does not,
        // the cell applies but no protocol can count, so it comes out as NotAssessed. A null list
        // leaves the whole test NotApplicable.
        if (const test::SUTVersions* sut = listed[t]) {
            for (std::size_t v = 0; v < nv; ++v) {
                auto it = sut->find(versions[v]->Name);
                if (it == sut->end() || !it->second) continue;
                for (const auto& variant : it->second->Variants) {
                    auto xi = variantIndex.find(variant.Name);
                    if (xi != variantIndex.end()) applicable[v * nx + xi->second] = 1;
                }
            }
        }

        for (std::size_t x = 0; x < nx; ++x) {
            // The same formula as Matrix::Row, and the two must stay in step. With 3 tests and 4
            // versions, variant 1 of test 2 starts at (1 * 3 + 2) * 4 = 20.
            Cell* row = m.Cells.data() + (x * nt + t) * nv;
            for (std::size_t v = 0; v < nv; ++v) {
                std::size_t cell = v * nx + x;
                // Applicability is checked before the protocol, so a protocol for a cell that the
                // test does not list is not shown.
                if (!applicable[cell]) {
                    row[v] = Cell{test::NotApplicable, -1};
                } else if (best[cell] < 0) {
                    row[v] = Cell{test::NotAssessed, -1};
                } else {
                    row[v] = Cell{protocols[static_cast<std::size_t>(best[cell])].Result, best[cell]};
                }
            }
        }
    }
    return m;
}

// The whole-record dashboard from the matrix of its tests: every cell that applies carries a
// copy of its protocol (an empty record where none counts).
template <class Board, class Element, class Row, class TestPtr, class Protocol>
Board build(std::shared_ptr<project::Project> proj, std::vector<TestPtr> tests,
            std::map<id::TestID, std::vector<Protocol>> protocolMap) {
    std::vector<const test::SUTVersions*> listed;
    listed.reserve(tests.size());
    // The vectors all, testOf and later flat run in parallel: entry i of each is about the same
    // protocol. That is what lets a cell's index, found in flat, pick the full record from all.
    std::vector<const Protocol*> all;
    std::vector<std::int32_t> testOf;
    for (std::size_t t = 0; t < tests.size(); ++t) {
        const TestPtr& test = tests[t];
        listed.push_back(listedVersions(test.get()));
        // A null test is looked up under a default identifier; whatever that finds, its cells stay
        // NotApplicable because its listed versions are null.
        const auto& protocols = test ? protocolsOf(protocolMap, test->ID()) : protocolsOf(protocolMap, {});
        for (const auto& p : protocols) {
            all.push_back(&p);
            testOf.push_back(static_cast<std::int32_t>(t));
        }
    }
    std::vector<Protocol> flat;  // the matrix reads only dates, places and results
    flat.reserve(all.size());
    for (const Protocol* p : all) {
        // Just these four fields are filled in. If matrixOf comes to read another field of a
        // protocol, it has to be copied here too, or it will see the default value.
        Protocol q;
        q.SUTVersion = p->SUTVersion;
        q.SUTVariant = p->SUTVariant;
        q.ExecutionDate = p->ExecutionDate;
        q.Result = p->Result;
        flat.push_back(std::move(q));
    }
    const Matrix m = matrixOf(proj.get(), listed, flat, testOf);

    Board d;
    d.Versions = m.Versions;
    d.Variants = m.Variants;
    const std::size_t nv = m.Versions.size();
    d.DashboardElements = decltype(d.DashboardElements)::Make();
    d.DashboardElements.reserve(m.Variants.size());
    for (std::size_t x = 0; x < m.Variants.size(); ++x) {
        Element e;
        e.Versions = m.Versions;
        e.Variant = m.Variants[x];
        e.Results = decltype(e.Results)::Make();
        e.Results.reserve(tests.size());
        for (std::size_t t = 0; t < tests.size(); ++t) {
            Row row;
            if constexpr (std::is_same_v<Row, CaseResult>) row.TestCase = tests[t];
            else row.TestSequence = tests[t];
            row.Results = decltype(row.Results)::Make();
            row.Results.reserve(nv);
            row.Protocols = decltype(row.Protocols)::Make();
            row.Protocols.reserve(nv);
            // Points into m.Cells, which stays unchanged while the rows are built.
            const Cell* cells = m.Row(x, t);
            for (std::size_t v = 0; v < nv; ++v) {
                row.Results.push_back(cells[v].Result);
                // The index is tested as well because a protocol may itself carry the result
                // NotApplicable. Such a cell does apply and keeps its entry in Protocols, as in
                // rowForVariant.
                if (cells[v].Result == test::NotApplicable && cells[v].Protocol < 0) continue;
                row.Protocols.push_back(cells[v].Protocol < 0 ? Protocol{}
                                                              : *all[static_cast<std::size_t>(cells[v].Protocol)]);
            }
            e.Results.push_back(std::move(row));
        }
        d.DashboardElements.push_back(std::move(e));
    }

    // The arguments are moved into the board last: until here listed points into the tests'
    // versions and all into the vectors of protocolMap.
    d.Project = std::move(proj);
    if constexpr (std::is_same_v<Row, CaseResult>) d.Cases = std::move(tests);
    else d.Sequences = std::move(tests);
    d.ProtocolMap = std::move(protocolMap);
    return d;
}

}  // namespace

// The Protocol index in the returned cells refers to the caller's vector, so that vector must keep
// its order for as long as the matrix is read.
Matrix NewMatrix(const project::Project* proj, const std::vector<const test::SUTVersions*>& listed,
                 const std::vector<test::CaseExecutionProtocol>& protocols, const std::vector<std::int32_t>& testOf) {
    return matrixOf(proj, listed, protocols, testOf);
}

Matrix NewMatrix(const project::Project* proj, const std::vector<const test::SUTVersions*>& listed,
                 const std::vector<test::SequenceExecutionProtocol>& protocols,
                 const std::vector<std::int32_t>& testOf) {
    return matrixOf(proj, listed, protocols, testOf);
}

Dashboard NewDashboard(std::shared_ptr<project::Project> proj, std::vector<std::shared_ptr<test::Case>> cases,
                       CaseProtocolMap protocolMap) {
    return build<Dashboard, DashboardElement, CaseResult>(std::move(proj), std::move(cases), std::move(protocolMap));
}

Dashboard_Sequences NewDashboard_Sequences(std::shared_ptr<project::Project> proj,
                                           std::vector<std::shared_ptr<test::Sequence>> sequences,
                                           SequenceProtocolMap protocolMap) {
    return build<Dashboard_Sequences, DashboardElement_Sequences, SequenceResult>(std::move(proj), std::move(sequences),
                                                                                  std::move(protocolMap));
}

DashboardElement NewDashboardElement(const std::vector<std::shared_ptr<test::Case>>& cases,
                                     const std::vector<std::shared_ptr<project::Version>>& versions,
                                     std::string_view variant, const CaseProtocolMap& protocolMap) {
    DashboardElement e;
    // The versions are taken in the order given, without sorting or dropping nulls, and that order
    // becomes the order of the cells in each row.
    e.Versions = versions;
    e.Variant = project::Variant{std::string(variant)};
    e.Results = GetResults(cases, protocolMap, versions, variant);
    return e;
}

DashboardElement_Sequences NewDashboardElement_Sequences(const std::vector<std::shared_ptr<test::Sequence>>& sequences,
                                                         const std::vector<std::shared_ptr<project::Version>>& versions,
                                                         std::string_view variant,
                                                         const SequenceProtocolMap& protocolMap) {
    DashboardElement_Sequences e;
    e.Versions = versions;
    e.Variant = project::Variant{std::string(variant)};
    e.Results = GetResults_Sequences(sequences, protocolMap, versions, variant);
    return e;
}

json::List<CaseResult> GetResults(const std::vector<std::shared_ptr<test::Case>>& cases,
                                  const CaseProtocolMap& protocolMap,
                                  const std::vector<std::shared_ptr<project::Version>>& versions,
                                  std::string_view variant) {
    auto rows = json::List<CaseResult>::Make();
    for (const auto& c : cases) {
        // A null case still gets a row, so that row i stays the row of case i.
        rows.push_back(GetCaseResultForVariant(c, c ? protocolsOf(protocolMap, c->ID()) : protocolsOf(protocolMap, {}),
                                               versions, variant));
    }
    return rows;
}

json::List<SequenceResult> GetResults_Sequences(const std::vector<std::shared_ptr<test::Sequence>>& sequences,
                                                const SequenceProtocolMap& protocolMap,
                                                const std::vector<std::shared_ptr<project::Version>>& versions,
                                                std::string_view variant) {
    auto rows = json::List<SequenceResult>::Make();
    for (const auto& s : sequences) {
        rows.push_back(GetCaseResultForVariant_Sequences(
            s, s ? protocolsOf(protocolMap, s->ID()) : protocolsOf(protocolMap, {}), versions, variant));
    }
    return rows;
}

CaseResult GetCaseResultForVariant(const std::shared_ptr<test::Case>& testCase,
                                   const std::vector<test::CaseExecutionProtocol>& protocols,
                                   const std::vector<std::shared_ptr<project::Version>>& versions,
                                   std::string_view variant) {
    // Nothing here checks which test a protocol belongs to; the caller has to pass the protocols
    // of this test alone.
    return rowForVariant<CaseResult>(testCase, protocols, versions, variant);
}

SequenceResult GetCaseResultForVariant_Sequences(const std::shared_ptr<test::Sequence>& testSequence,
                                                 const std::vector<test::SequenceExecutionProtocol>& protocols,
                                                 const std::vector<std::shared_ptr<project::Version>>& versions,
                                                 std::string_view variant) {
    return rowForVariant<SequenceResult>(testSequence, protocols, versions, variant);
}

test::Result getLatestResult(const std::vector<test::CaseExecutionProtocol>& protocols, const project::Version& version,
                             std::string_view variant) {
    // The test's own listed versions are not consulted here, so a missing protocol gives
    // NotAssessed and not NotApplicable, even for a test that does not apply to this version.
    std::ptrdiff_t best = latestIndex(protocols, version, variant);
    return best < 0 ? test::NotAssessed : protocols[static_cast<std::size_t>(best)].Result;
}

test::Result getLatestResult_Sequences(const std::vector<test::SequenceExecutionProtocol>& protocols,
                                       const project::Version& version, std::string_view variant) {
    std::ptrdiff_t best = latestIndex(protocols, version, variant);
    return best < 0 ? test::NotAssessed : protocols[static_cast<std::size_t>(best)].Result;
}

test::CaseExecutionProtocol getLatestTestCaseProtocolForVersion(
    const std::vector<test::CaseExecutionProtocol>& protocols, const project::Version& version,
    std::string_view variant) {
    std::ptrdiff_t best = latestIndex(protocols, version, variant);
    // Returned by value, so the record stays usable after the list of protocols has gone.
    return best < 0 ? test::CaseExecutionProtocol{} : protocols[static_cast<std::size_t>(best)];
}

test::SequenceExecutionProtocol getLatestTestSequenceProtocolForVersion(
    const std::vector<test::SequenceExecutionProtocol>& protocols, const project::Version& version,
    std::string_view variant) {
    std::ptrdiff_t best = latestIndex(protocols, version, variant);
    return best < 0 ? test::SequenceExecutionProtocol{} : protocols[static_cast<std::size_t>(best)];
}

json::List<project::Variant> getAllVariantsOfProject(const project::Project* proj) {
    auto variants = json::List<project::Variant>::Make();
    if (proj) {
        for (const auto& [name, version] : proj->Versions) {
            if (!version) continue;
            for (const auto& variant : version->Variants) {
                // The first record with a name is kept, in the order of the project's version map.
                // Versions listing {A, B} and {B, C} give A, B, C. matrixOf relies on the names
                // being distinct, as it maps a name to one position.
                if (!test::ContainsVariant(variants, variant.Name)) variants.push_back(variant);
            }
        }
    }
    // A null project, or one whose versions list no variants, still yields one variant, so a
    // dashboard has one element with a row for each test. No version lists this added name, so no
    // protocol can count under it.
    if (variants.empty()) variants.push_back(project::Variant{std::string(NoVariants)});
    sortVariants(variants);
    return variants;
}

void sortVersions(std::vector<std::shared_ptr<project::Version>>& versions) {
    std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        if (!a || !b) return !a && b;  // a missing record first; none come from a project
        // Names compare as plain text, not as version numbers: "1.10" comes before "1.9". The sort
        // is not stable, so records sharing a name may end up in either order.
        return a->Name < b->Name;
    });
}

void sortVariants(std::vector<project::Variant>& variants) {
    std::sort(variants.begin(), variants.end(),
              [](const project::Variant& a, const project::Variant& b) { return a.Name < b.Name; });
}

// Meant for elements put together one by one; build does not need it, because it creates its
// elements in the order of the already sorted variants.
void sortDashboardElements(std::vector<DashboardElement>& elements) {
    std::sort(elements.begin(), elements.end(),
              [](const DashboardElement& a, const DashboardElement& b) { return a.Variant.Name < b.Variant.Name; });
}

void sortDashboardElements_Sequences(std::vector<DashboardElement_Sequences>& elements) {
    std::sort(elements.begin(), elements.end(),
              [](const DashboardElement_Sequences& a, const DashboardElement_Sequences& b) {
                  return a.Variant.Name < b.Variant.Name;
              });
}

}  // namespace qrv::domain::dashboard
