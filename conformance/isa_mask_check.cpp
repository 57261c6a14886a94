// Checks that limiting the library's instruction set makes exactly the
// expected internal levels usable. Each instance must run in a process of
// its own: the limit can be set only once, before it is first read.
#include <map>
#include <set>

#include "cpu_isa_traits.hpp"
#include "vyxl_test_common.hpp"

namespace vyxl {

using impl::cpu::x64::cpu_isa_t;

// this_isa is the internal level that stands for a public limit; compatible_isas holds the levels
// that the limit must leave open, this_isa included.
struct isa_compat_info {
    cpu_isa_t this_isa;
    std::set<cpu_isa_t> compatible_isas;
};

namespace {

using namespace impl::cpu::x64;

// The levels tried under each limit. isa_any, avx512_common and the amx_ levels without an AVX-512
// part are not among them. A level added here must also enter the set of each row that admits it,
// or those rows will expect it to be refused.
const std::set<cpu_isa_t> cpu_isa_all = {sse41, avx, avx2, avx512_mic,
        avx512_mic_4ops, avx512_core, avx512_core_vnni, avx512_core_bf16,
        avx512_core_bf16_amx_int8, avx512_core_bf16_amx_bf16, avx512_core_amx,
        isa_all};

// The rows follow the bits of the levels. An avx512_core limit (0x4f) lacks bit 0x10 of avx512_mic
// (0x1f), so the avx512_mic levels are absent from its set. The last row omits the AMX levels
// because isa_all lacks their bits.
std::map<cpu_isa, isa_compat_info> isa_compatibility_table = {
        {cpu_isa::sse41, {sse41, {sse41}}},
        {cpu_isa::avx, {avx, {sse41, avx}}},
        {cpu_isa::avx2, {avx2, {sse41, avx, avx2}}},
        {cpu_isa::avx512_mic, {avx512_mic, {sse41, avx, avx2, avx512_mic}}},
        {cpu_isa::avx512_mic_4ops,
                {avx512_mic_4ops,
                        {sse41, avx, avx2, avx512_mic, avx512_mic_4ops}}},
        {cpu_isa::avx512_core,
                {avx512_core, {sse41, avx, avx2, avx512_core}}},
        {cpu_isa::avx512_core_vnni,
                {avx512_core_vnni,
                        {sse41, avx, avx2, avx512_core, avx512_core_vnni}}},
        {cpu_isa::avx512_core_bf16,
                {avx512_core_bf16,
                        {sse41, avx, avx2, avx512_core, avx512_core_vnni,
                                avx512_core_bf16}}},
        {cpu_isa::avx512_core_amx,
                {avx512_core_amx,
                        {sse41, avx, avx2, avx512_core, avx512_core_vnni,
                                avx512_core_bf16, avx512_core_bf16_amx_int8,
                                avx512_core_bf16_amx_bf16, avx512_core_amx}}},
        {cpu_isa::all,
                {isa_all,
                        {sse41, avx, avx2, avx512_mic, avx512_mic_4ops,
                                avx512_core, avx512_core_vnni,
                                avx512_core_bf16, isa_all}}},
};

inline bool test_mayiuse(cpu_isa_t isa) {
    return mayiuse(isa, true);
}

} // namespace

// Sets the limit from the parameter, then walks cpu_isa_all and checks each level against the row
// of that limit. The limit has to be set before the first test_mayiuse call, which reads it.
class isa_test : public ::testing::TestWithParam<cpu_isa> {
protected:
    void SetUp() override {
        auto isa = ::testing::TestWithParam<cpu_isa>::GetParam();

        // Status 3 means the library has no limit to check.
        const status st = static_cast<status>(
                vyxl_set_max_cpu_isa(static_cast<vyxl_cpu_isa_t>(isa)));
        if (st == status::unimplemented) return;
        ASSERT_TRUE(st == status::success);

        // operator[] inserts an empty entry for an unknown key, and an empty set would demand that
        // no level is usable. Each instantiated limit therefore needs a row.
        const isa_compat_info info = isa_compatibility_table[isa];
        for (auto cur_isa : cpu_isa_all) {
            if (info.compatible_isas.count(cur_isa)) {
                // Written as an implication because the processor may lack the level. On a machine
                // without AVX2 the avx2 row asks nothing here; with AVX2, sse41 and avx must be
                // usable too.
                ASSERT_TRUE(
                        !test_mayiuse(info.this_isa) || test_mayiuse(cur_isa));
            } else {
                // No such condition is needed here: a level outside the set must be refused
                // whatever the processor offers.
                ASSERT_TRUE(!test_mayiuse(cur_isa));
            }
        }
    }
};

TEST_P(isa_test, TestISA) {}

// Run in one process, the second instance would fail on the status of its own attempt to set the
// limit.
INSTANTIATE_TEST_SUITE_P(TestISACompatibility, isa_test,
        ::testing::Values(cpu_isa::sse41, cpu_isa::avx, cpu_isa::avx2,
                cpu_isa::avx512_mic, cpu_isa::avx512_mic_4ops,
                cpu_isa::avx512_core, cpu_isa::avx512_core_vnni,
                cpu_isa::avx512_core_bf16, cpu_isa::avx512_core_amx,
                cpu_isa::all));

} // namespace vyxl
