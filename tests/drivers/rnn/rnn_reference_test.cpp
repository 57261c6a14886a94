// The recurrent references: the scalar functions and block copies, the
// passes of each direction (a bidirectional problem is its two
// unidirectional ones, concatenated or summed, forward and backward), and
// the edge cases of the cells.
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "drivers/rnn/rnn.hpp"
#include "test_support.hpp"

namespace {

using rnn::data_kind_t;

TEST(RnnScalar, FunctionsAndEdges) {
    // The values below pin the rounding edges: logistic(20) is about 1 - 2.06e-9, nearer to 1 than
    // to the next float below it, so it is exactly 1.
    EXPECT_EQ(rnn::logistic(0), 0.5f);
    EXPECT_EQ(rnn::logistic(100), 1.f);
    EXPECT_EQ(rnn::logistic(20), 1.f);
    // logistic(-100) is about 3.7e-44, which a float holds only as a subnormal. It must be neither
    // zero nor a normal number, so this pair fails if subnormals are flushed.
    EXPECT_GT(rnn::logistic(-100), 0.f);
    EXPECT_LT(rnn::logistic(-100), FLT_MIN);
    EXPECT_NEAR(rnn::logistic(-20), 2.06e-9f, 0.01e-9f);
    // The argument is the input of the activation, not its output: logistic(0) is 0.5, and 0.5 *
    // (1 - 0.5) gives 0.25. An output of 0 would have given 0.
    EXPECT_EQ(rnn::dlogistic(0), 0.25f);
    EXPECT_EQ(rnn::dtanhf(0), 1.f);
    EXPECT_EQ(rnn::relu(0, 0.5f), 0.f);
    EXPECT_EQ(rnn::relu(-2, 0.5f), -1.f);
    // Zero counts as the negative side, so the slope there is alpha and not 1.
    EXPECT_EQ(rnn::drelu(0, 0.5f), 0.5f);
    EXPECT_EQ(rnn::drelu(3, 0.5f), 1.f);
    // Unlike dlogistic, these two work on a value directly: 0.5 - 0.25 and 1 - 0.25.
    EXPECT_EQ(rnn::x_m_square(0.5f), 0.25f);
    EXPECT_EQ(rnn::one_m_square(0.5f), 0.75f);
}

TEST(RnnCopies, BlocksAndCodes) {
    const float src[6] = {1.5f, -7, 300, NAN, 2.5f, 9};
    float dst[8] = {10, 10, 10, 99, 10, 10, 10, 99};
    // Two rows of three, with a source stride of 3 and a destination stride of 4, so the 99 at the
    // end of each destination row must survive. The clamp to 0..255 follows the addition: 10 - 7
    // stays 3, where clamping -7 first would leave 10. 10 + 300 becomes 255, and the NaN sum
    // becomes 0.
    rnn::copy(2, 3, 3, 4, src, dst, rnn::action_sum, true);
    const float summed[8] = {11.5f, 3, 255, 99, 0, 12.5f, 19, 99};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(dst[i], summed[i]) << "sum " << i;
    // With the default arguments the copy overwrites and does not clamp, so -7 and 300 arrive
    // unchanged.
    rnn::copy(1, 3, 3, 3, src, dst);
    EXPECT_EQ(dst[1], -7.f);
    EXPECT_EQ(dst[2], 300.f);

    // Codes round to nearest even after the clamp; NaN gives 0.
    float q[6] = {2.5f / 64, 3.5f / 64, -5, 10, NAN, 0};
    // With scale 64 and shift 0 the first two inputs are the ties 2.5 and 3.5, which go to the
    // even codes 2 and 4; -320 and 640 are clamped to 0 and 255.
    rnn::data_q10n(1, 6, 6, q, 64, 0);
    const float codes[6] = {2, 4, 0, 255, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(q[i], codes[i]) << "code " << i;
    float v[2] = {128, 0};
    // The way back subtracts the shift before dividing by the scale: (128 - 64) / 64 is 1 and (0 -
    // 64) / 64 is -1.
    rnn::data_deq10n(1, 2, 2, v, 64, 64);
    EXPECT_EQ(v[0], 1.f);
    EXPECT_EQ(v[1], -1.f);
}

// The reference tensors of a problem, plain f32, filled on the 1/64 grid
// (the accumulated gradients with zeros).
struct tensors_t {
    // Only the kinds the problem has get an entry in mems, so presence in the map later tells
    // which tensors take part in a pass.
    explicit tensors_t(const rnn::prb_t &p) {
        for (int k = 0; k < rnn::KIND_TOTAL; ++k) {
            const data_kind_t kind = (data_kind_t)k;
            if (!rnn::has_kind(p, kind)) continue;
            const dims_t d = rnn::tensor_dims(p, kind);
            vyx_mem_t &m = mems[kind];
            m = vyx_mem_t((int)d.size(), d.data(), vyxl_f32,
                    get_abx_tag((int)d.size()), get_test_engine());
            // The backward pass adds into these tensors, so a nonzero start would show up in the
            // result.
            const bool grad = kind == rnn::DIFF_WEIGHTS_LAYER
                    || kind == rnn::DIFF_WEIGHTS_ITER
                    || kind == rnn::DIFF_WEIGHTS_PEEPHOLE
                    || kind == rnn::DIFF_WEIGHTS_PROJECTION
                    || kind == rnn::DIFF_BIAS;
            for (int64_t i = 0; i < m.nelems(); ++i)
                m.set_elem(i, grad ? 0.f
                                   : fill_compare::fill_value(k, i, -64, 64, 1)
                                        / 64);
        }
    }
    // Uses find, not the map's own operator[], because a lookup must not add an entry: the tests
    // iterate over mems and call count() to learn which kinds exist. A missing kind yields the
    // shared empty tensor, which lets forward and backward pass the full argument list for every
    // cell type.
    vyx_mem_t &operator[](data_kind_t k) {
        auto it = mems.find(k);
        return it == mems.end() ? empty : it->second;
    }
    // The raw pointer can be indexed as float because the constructor makes the tensors plain f32.
    float *at(data_kind_t k) { return static_cast<float *>((*this)[k]); }

    void forward(const rnn::prb_t &p) {
        auto &t = *this;
        rnn::compute_ref_fwd(p, t[rnn::SRC_LAYER], t[rnn::SRC_ITER],
                t[rnn::SRC_ITER_C], t[rnn::WEIGHTS_LAYER],
                t[rnn::WEIGHTS_ITER], t[rnn::WEIGHTS_PEEPHOLE],
                t[rnn::WEIGHTS_PROJECTION], t[rnn::BIAS], t[rnn::DST_LAYER],
                t[rnn::DST_ITER], t[rnn::DST_ITER_C]);
    }
    // Callers do not run forward first, so on entry the DST tensors hold just their fill. They are
    // passed along with the gradients, and the bidirectional test compares them after this call
    // too.
    void backward(const rnn::prb_t &p) {
        auto &t = *this;
        rnn::compute_ref_bwd(p, t[rnn::SRC_LAYER], t[rnn::SRC_ITER],
                t[rnn::SRC_ITER_C], t[rnn::DIFF_DST_LAYER],
                t[rnn::DIFF_DST_ITER], t[rnn::DIFF_DST_ITER_C],
                t[rnn::WEIGHTS_LAYER], t[rnn::WEIGHTS_ITER],
                t[rnn::WEIGHTS_PEEPHOLE], t[rnn::WEIGHTS_PROJECTION],
                t[rnn::BIAS], t[rnn::DST_LAYER], t[rnn::DST_ITER],
                t[rnn::DST_ITER_C], t[rnn::DIFF_SRC_LAYER],
                t[rnn::DIFF_SRC_ITER], t[rnn::DIFF_SRC_ITER_C],
                t[rnn::DIFF_WEIGHTS_LAYER], t[rnn::DIFF_WEIGHTS_ITER],
                t[rnn::DIFF_WEIGHTS_PEEPHOLE],
                t[rnn::DIFF_WEIGHTS_PROJECTION], t[rnn::DIFF_BIAS]);
    }

    std::map<data_kind_t, vyx_mem_t> mems;
    // Stands in for kinds that are not in mems. It is shared by all missing kinds, so nothing
    // should be written through it.
    vyx_mem_t empty;
};

// Tensors laid out [L][D][...]: per layer the D slices of n elements.
bool per_direction(data_kind_t k) {
    // The four layer tensors have no direction axis: both directions read or write the same tensor
    // there, and the bidirectional test has to split, add or share them instead.
    return k != rnn::SRC_LAYER && k != rnn::DST_LAYER
            && k != rnn::DIFF_SRC_LAYER && k != rnn::DIFF_DST_LAYER;
}

// Covers the results of both passes. Kinds that a problem lacks do no harm here, since the caller
// asks only about entries of mems. The DIFF_DST kinds are inputs of the backward pass and so are
// left out.
bool is_output(data_kind_t k) {
    for (const data_kind_t o : {rnn::DST_LAYER, rnn::DST_ITER,
                 rnn::DST_ITER_C, rnn::DIFF_SRC_LAYER, rnn::DIFF_SRC_ITER,
                 rnn::DIFF_SRC_ITER_C, rnn::DIFF_WEIGHTS_LAYER,
                 rnn::DIFF_WEIGHTS_ITER, rnn::DIFF_WEIGHTS_PEEPHOLE,
                 rnn::DIFF_WEIGHTS_PROJECTION, rnn::DIFF_BIAS})
        if (k == o) return true;
    return false;
}

struct bi_problem_t {
    rnn::desc_t desc() const {
        rnn::desc_t d {};
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // function that returns one.
        EXPECT_EQ(rnn::str2desc(&d, "l2t3mb2sic5slc4"), OK);
        return d;
    }
    // The bidirectional problem and its two counterparts come from the same descriptor and
    // settings and differ only in direction, which is what makes their tensors comparable slot by
    // slot.
    rnn::prb_t make(rnn::alg_t alg, dir_t dir, vyxl_rnn_direction_t direction,
            bool peephole) const {
        return rnn::prb_t(desc(), rnn::dt_conf_t::create("f32"), dir, alg,
                peephole, false, direction, attr_t::COMMON, 0, rnn::TANH,
                attr_t(), 0.9f, 0.f, false, false);
    }
};

// A bidirectional problem gives each pass its own direction slot: its
// results are those of the two unidirectional problems on the slots'
// inputs, the layer outputs side by side (concat) or added (sum), and the
// input gradient added in both.
TEST(RnnReference, BidirectionalIsTwoUnidirectional) {
    reset_run_globals();
    const bi_problem_t b;
    for (const rnn::alg_t alg : {rnn::VANILLA_RNN, rnn::VANILLA_LSTM,
                 rnn::VANILLA_GRU, rnn::LBR_GRU})
        for (const dir_t dir : {FWD_D, BWD_DW})
            for (const auto direction :
                    {vyxl_bidirectional_concat, vyxl_bidirectional_sum}) {
                const std::string row = std::string(rnn::alg2str(alg)) + " "
                        + (dir == FWD_D ? "FWD_D " : "BWD_DW ")
                        + rnn::direction2str(direction);
                const bool peep = alg == rnn::VANILLA_LSTM;
                const rnn::prb_t bi = b.make(alg, dir, direction, peep);
                const rnn::prb_t l2r = b.make(
                        alg, dir, vyxl_unidirectional_left2right, peep);
                const rnn::prb_t r2l = b.make(
                        alg, dir, vyxl_unidirectional_right2left, peep);
                tensors_t tb(bi), t0(l2r), t1(r2l);
                const bool concat = direction == vyxl_bidirectional_concat;
                // A layer tensor is treated as rows of channels, one row for each step and
                // minibatch entry; a row is dic wide for one direction and 2 * dic wide when
                // concatenated.
                const int64_t rows = bi.iter_count * bi.mb, dic = bi.dic;
                // Inputs of each direction slot into the unidirectional
                // problems; the concatenated incoming gradient by halves.
                for (auto &e : tb.mems) {
                    const data_kind_t k = e.first;
                    if (!t0.mems.count(k)) continue;
                    float *from = tb.at(k), *u[2] = {t0.at(k), t1.at(k)};
                    // The size of the unidirectional tensor, not of the bidirectional one, which
                    // holds twice as many elements for per-direction and concatenated kinds.
                    const int64_t n = t0[k].nelems();
                    for (int d = 0; d < 2; ++d) {
                        if (per_direction(k)) {
                            // One layer's slice for one direction. In the bidirectional tensor the
                            // slices run l0d0, l0d1, l1d0, l1d1, so layer 1 of direction 0 is read
                            // from slice 1 * 2 + 0 = 2.
                            const int64_t per = n / bi.layer_count;
                            for (int64_t l = 0; l < bi.layer_count; ++l)
                                for (int64_t i = 0; i < per; ++i)
                                    u[d][l * per + i]
                                            = from[(l * 2 + d) * per + i];
                        } else if (k == rnn::DIFF_DST_LAYER && concat) {
                            // With dic 5, row 1, direction 1 and channel 2 are read from 1 * 10 +
                            // 5 + 2 = 17 and stored at 1 * 5 + 2 = 7.
                            for (int64_t r = 0; r < rows; ++r)
                                for (int64_t c = 0; c < dic; ++c)
                                    u[d][r * dic + c]
                                            = from[r * 2 * dic + d * dic + c];
                        } else if (k != rnn::DST_LAYER) {
                            // Shared tensors go whole to both directions. This includes the
                            // incoming gradient in sum mode, since an addition passes its gradient
                            // unchanged to both terms. DST_LAYER is left out: it is a result, and
                            // twice as wide when concatenated.
                            for (int64_t i = 0; i < n; ++i)
                                u[d][i] = from[i];
                        }
                    }
                }
                if (dir == FWD_D) {
                    tb.forward(bi);
                    t0.forward(l2r);
                    t1.forward(r2l);
                } else {
                    tb.backward(bi);
                    t0.backward(l2r);
                    t1.backward(r2l);
                }
                int64_t mismatches = 0;
                for (auto &e : tb.mems) {
                    const data_kind_t k = e.first;
                    if (!is_output(k)) continue;
                    const float *got = tb.at(k), *u[2] = {t0.at(k), t1.at(k)};
                    const int64_t n = t0[k].nelems();
                    for (int d = 0; d < 2; ++d)
                        for (int64_t i = 0; i < n; ++i) {
                            float want, have;
                            if (per_direction(k)) {
                                const int64_t per = n / bi.layer_count;
                                // Recovers the layer from the flat index, reversing the split of
                                // the inputs: with d = 1, element per + 3 is layer 1 and is found
                                // in slice 3 at offset 3.
                                const int64_t l = i / per;
                                want = u[d][i];
                                have = got[(l * 2 + d) * per + i % per];
                            } else if (k == rnn::DST_LAYER && concat) {
                                want = u[d][i];
                                // With dic 5 and d = 1, element 7 is row 1, channel 2, so it is
                                // read at 10 + 5 + 2 = 17, the same place the gradient split uses.
                                have = got[(i / dic) * 2 * dic + d * dic
                                        + i % dic];
                            } else {
                                // The added tensors have no slots, so one round over them is
                                // enough; the second would count each mismatch twice.
                                if (d) continue;
                                want = u[0][i] + u[1][i];
                                have = got[i];
                            }
                            // The comparison is exact, with no tolerance, so a change in the
                            // reference's order of additions can fail it. At most three mismatches
                            // per row are printed; the total is checked after the loops.
                            if (want != have && ++mismatches < 4)
                                ADD_FAILURE() << row << ": "
                                              << rnn::data_kind2str(k) << "["
                                              << i << "] slot " << d
                                              << ": " << have << " not "
                                              << want;
                        }
                }
                EXPECT_EQ(mismatches, 0) << row;
            }
}

TEST(RnnReference, EdgesOfPassesAndCells) {
    reset_run_globals();
    auto make = [](const char *text, rnn::alg_t alg, rnn::activation_t act,
                        vyxl_rnn_direction_t direction, dir_t dir) {
        rnn::desc_t d {};
        EXPECT_EQ(rnn::str2desc(&d, text), OK);
        return std::make_unique<rnn::prb_t>(d, rnn::dt_conf_t::create("f32"),
                dir, alg, false, false, direction, attr_t::COMMON, 0, act,
                attr_t(), 0.9f, 0.f, false, false);
    };
    // One step of one layer: the step's output is both destinations.
    {
        auto p = make("l1t1mb3sic6", rnn::VANILLA_GRU, rnn::RELU,
                vyxl_unidirectional_left2right, FWD_D);
        tensors_t t(*p);
        t.forward(*p);
        // With one layer and one step both tensors have the same number of elements in the same
        // order, so a flat index compares like with like.
        for (int64_t i = 0; i < t[rnn::DST_LAYER].nelems(); ++i)
            EXPECT_EQ(t.at(rnn::DST_LAYER)[i], t.at(rnn::DST_ITER)[i]) << i;
    }
    // No activation: zero outputs forward, zero gradients backward.
    for (const dir_t dir : {FWD_D, BWD_DW}) {
        auto p = make("l2t2mb2sic4", rnn::VANILLA_RNN, rnn::UNDEF,
                vyxl_unidirectional_left2right, dir);
        tensors_t t(*p);
        dir == FWD_D ? t.forward(*p) : t.backward(*p);
        // has_kind picks the tensors of the current pass. DST_LAYER and DIFF_SRC_LAYER start from
        // the fill, so the pass must write their zeros, while DIFF_WEIGHTS_LAYER starts at zero
        // and must only have nothing added.
        for (const data_kind_t k :
                {rnn::DST_LAYER, rnn::DIFF_SRC_LAYER, rnn::DIFF_WEIGHTS_LAYER})
            for (int64_t i = 0; rnn::has_kind(*p, k) && i < t[k].nelems(); ++i)
                EXPECT_EQ(t.at(k)[i], 0.f) << rnn::data_kind2str(k) << i;
    }
}

} // namespace
