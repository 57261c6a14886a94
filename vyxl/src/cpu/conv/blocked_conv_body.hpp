// Bodies of the blocked convolution micro-kernels over a vector type V
// (V::T, V::VL and its load, broadcast, multiply-add and store). Included
// by each level's unit inside its instruction-set region, after every other
// header, so that only these kernels are built for that level.
//
// V::NREGS is the count of vector registers and V::fma_mem(p, b, c) is
// b * (the vector at p) + c with p read by the multiply-add itself.
//
// Accumulators live in registers for the whole reduction of a tile: the
// loops are fully unrolled over the tile's points and channel vectors, and
// every broadcast of a forward tile reads at a fixed displacement from one
// pointer (SOW is a constant).

// The input block size whose channels a level's two-vector tiles run
// unrolled through its pinned steps (V::load_pinned, V::bcast_fma2), or 0;
// tiles at a unit stride over smaller blocks run those unrolled too.
template <typename V, typename = void> struct bconv_pinned_bi {
    static constexpr int value = 0;
};
template <typename V>
struct bconv_pinned_bi<V, std::void_t<decltype(V::PINNED_BI)>> {
    static constexpr int value = V::PINNED_BI;
};

// Offsets of the NB channel vectors of a tile in two tensors whose blocks of
// BO channels are stride_a and stride_b apart.
template <int VL, int BO, int NB>
inline void bconv_vec_offsets(bconv_dim_t stride_a, bconv_dim_t stride_b,
        bconv_dim_t *a, bconv_dim_t *b) {
    constexpr int VPB = BO / VL;
    static_assert(NB % VPB == 0, "a tile holds whole output blocks");
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
        a[j] = (j / VPB) * stride_a + (j % VPB) * VL;
        b[j] = (j / VPB) * stride_b + (j % VPB) * VL;
    }
}

// Whether point u of a tile that runs across the rows of a plane, whose
// rows hold W points, from column FC on, takes a tap: SKIP 1 is the first
// tap along the width, which the points in the first column leave out,
// SKIP 2 the last, which those in the last column leave out; MODE 1 is a
// row of taps that only the points in the tile's first output row take,
// MODE 2 one that only the points after that row take.
template <int W, int FC>
constexpr bool bconv_flat_takes(int u, int skip, int mode) {
    const int col = (FC + u) % W, row = (FC + u) / W;
    return !((skip == 1 && col == 0) || (skip == 2 && col == W - 1)
            || (mode == 1 && row > 0) || (mode == 2 && row == 0));
}

template <typename V, int BO, int SOW, int NB, int UR, int W = UR,
        int FC = -1>
void bconv_fwd_tile(const bconv_fwd_call_t &c) {
    using T = typename V::T;
    constexpr int VL = V::VL;
    // Where the accumulators, the weight vectors and a broadcast do not all
    // fit in the registers, the last weight vector is read by each
    // multiply-add from memory (the first-level cache) instead of
    // spilling an accumulator.
    constexpr int MEM_W = NB * UR + NB + 1 > V::NREGS ? 1 : 0;
    // Weights beyond the first-level cache stream in a run per output
    // block, too many runs at once for the hardware to fetch ahead of the
    // tile: each run is then asked for this many input channels ahead.
    constexpr int VPB = BO / VL, WEI_AHEAD = 16;
    static_assert(UR % W == 0 || W >= UR, "a tile holds whole rows");
    bconv_dim_t woff[NB], doff[NB];
    bconv_vec_offsets<VL, BO, NB>(c.wei_ocb, c.dst_ocb, woff, doff);
    // Offsets of point u in src (beyond SOW * its column) and in dst.
    const bconv_dim_t srs = W < UR ? c.src_rs : 0;
    const bconv_dim_t drs = W < UR ? c.dst_rs : 0;
    const auto sp = [&](int u) { return (u / W) * srs + (u % W) * SOW; };
    const auto dp = [&](int u) { return (u / W) * drs + (u % W) * BO; };
    // One-row tiles of two vectors where the level pins its steps: an
    // input block of PBI channels goes unrolled, each channel's loads and
    // multiply-adds in the order written, the sums in the same order. In a
    // loop of the run-time count, the count, its test and the check for
    // weight requests took issue slots from the multiply-adds: at 256 bits
    // tiles of 6 points ran at 0.6 of the one-core peak and unrolled 1.3 to
    // 1.4 times as fast; whole layers of 64 channels 56x56, minibatch 1,
    // 1x1 and 3x3, 1.16 and 1.27 times as fast on one core.
    // A SOW below PBI is a unit stride over blocks of SOW channels (blocks
    // hold 8 or 16), which run unrolled the same way: in the loop below,
    // whose accumulators then went through memory at every multiply-add,
    // tiles of 4 to 6 points over 8-channel blocks ran at 0.3 to 0.75 of
    // the one-core peak, unrolled at 0.73 to 0.87 (whole layers 1.75 to 2.4
    // times as fast on one core).
    constexpr int PBI = bconv_pinned_bi<V>::value;
    constexpr int PCH = SOW < PBI ? SOW : PBI;
    constexpr bool PIN = PBI > 0 && NB == 2 && W >= UR && UR >= 4 && !MEM_W;
    T acc[UR][NB];
#pragma GCC unroll 28
    for (int u = 0; u < UR; ++u)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j)
            acc[u][j] = c.load_dst ? V::load(c.dst + doff[j] + dp(u))
                                   : V::zero();
    // The sums over the input, with or without the requests for the next
    // tile's input: built both ways, as the check alone, in the loop over
    // the input blocks, slowed the short sums of 1x1 tiles at 256 bits by
    // a tenth.
    const auto reduce = [&](auto ahead) {
        constexpr bool AHEAD = decltype(ahead)::value;
        for (bconv_dim_t icb = 0; icb < c.n_icb; ++icb) {
            for (int r = 0; r < c.nrows; ++r) {
                const float *s = c.src + icb * c.src_icb + c.src_row[r];
                const float *w = c.wei + icb * c.wei_icb + c.wei_row[r];
                if (AHEAD) {
                    // One request a cache line of each point's channels.
                    constexpr int STEP = SOW >= 16 ? 1 : 16 / SOW;
#pragma GCC unroll 28
                    for (int u = 0; u < UR; u += STEP)
                        __builtin_prefetch(s + c.src_ahead + sp(u), 0, 2);
                }
                // One tap along the width; SKIP 1 leaves out the first point
                // of each row, 2 the last (their input there is padding),
                // for the points that take this row of taps (MODE): skip
                // is SKIP + 3 * MODE.
                const auto tap = [&](auto skip) {
                    constexpr int SKIP = decltype(skip)::value % 3;
                    constexpr int MODE = decltype(skip)::value / 3;
                    // One input block of PCH channels through the pinned
                    // steps, the weight requests decided once a block.
                    if constexpr (PIN) {
                        const auto block = [&](auto wahead) {
#pragma GCC unroll 16
                            for (int i = 0; i < PCH; ++i) {
                                if (decltype(wahead)::value) {
#pragma GCC unroll 4
                                    for (int j = 0; j < NB; j += VPB)
                                        __builtin_prefetch(w + woff[j]
                                                + (i + WEI_AHEAD) * BO);
                                }
                                const float *wi = w + i * BO;
                                const T w0 = V::load_pinned(wi + woff[0]);
                                const T w1 = V::load_pinned(wi + woff[1]);
#pragma GCC unroll 28
                                for (int u = 0; u < UR; ++u) {
                                    if constexpr (FC >= 0) {
                                        if (!bconv_flat_takes<W, FC>(
                                                    u, SKIP, MODE))
                                            continue;
                                    }
                                    // One row: SKIP leaves out its first
                                    // or last point.
                                    else if ((SKIP == 1 && u == 0)
                                            || (SKIP == 2 && u == UR - 1))
                                        continue;
                                    const auto r = V::bcast_fma2(
                                            s + sp(u) + i, w0, w1,
                                            {acc[u][0], acc[u][1]});
                                    acc[u][0] = r.a0;
                                    acc[u][1] = r.a1;
                                }
                            }
                        };
                        if (c.bi == PCH) {
                            if (c.wei_ahead)
                                block(std::true_type());
                            else
                                block(std::false_type());
                            return;
                        }
                    }
                    for (int i = 0; i < c.bi; ++i) {
                        if (c.wei_ahead) {
#pragma GCC unroll 4
                            for (int j = 0; j < NB; j += VPB)
                                __builtin_prefetch(
                                        w + woff[j] + (i + WEI_AHEAD) * BO);
                        }
                        T wv[NB];
#pragma GCC unroll 4
                        for (int j = 0; j < NB - MEM_W; ++j)
                            wv[j] = V::load(w + woff[j] + i * BO);
#pragma GCC unroll 28
                        for (int u = 0; u < UR; ++u) {
                            const int col = u % (W < UR ? W : UR);
                            if constexpr (FC >= 0) {
                                if (!bconv_flat_takes<W, FC>(u, SKIP, MODE))
                                    continue;
                            } else if ((SKIP == 1 && col == 0)
                                    || (SKIP == 2
                                            && col == (W < UR ? W : UR) - 1))
                                continue;
                            const T b = V::bcast(s + sp(u) + i);
#pragma GCC unroll 4
                            for (int j = 0; j < NB - MEM_W; ++j)
                                acc[u][j] = V::fma(b, wv[j], acc[u][j]);
                            if (MEM_W)
                                acc[u][NB - 1] = V::fma_mem(
                                        w + woff[NB - 1] + i * BO, b,
                                        acc[u][NB - 1]);
                        }
                    }
                };
                if constexpr (FC >= 0) {
                    // Tiles across rows: the row's taps for the points
                    // that take it.
                    const auto taps = [&](auto mode) {
                        constexpr int M3 = 3 * decltype(mode)::value;
                        for (bconv_dim_t k = 0; k < c.kw; ++k) {
                            if (k == 0)
                                tap(std::integral_constant<int, M3 + 1>());
                            else if (k == c.kw - 1)
                                tap(std::integral_constant<int, M3 + 2>());
                            else
                                tap(std::integral_constant<int, M3>());
                            s += c.src_kw;
                            w += c.wei_kw;
                        }
                    };
                    if (c.row_part[r] == 1)
                        taps(std::integral_constant<int, 1>());
                    else if (c.row_part[r] == 2)
                        taps(std::integral_constant<int, 2>());
                    else
                        taps(std::integral_constant<int, 0>());
                    continue;
                }
                for (bconv_dim_t k = 0; k < c.kw; ++k) {
                    if (k == 0 && c.skip_first)
                        tap(std::integral_constant<int, 1>());
                    else if (k == c.kw - 1 && c.skip_last)
                        tap(std::integral_constant<int, 2>());
                    else
                        tap(std::integral_constant<int, 0>());
                    s += c.src_kw;
                    w += c.wei_kw;
                }
            }
        }
    };
    // Tiles across rows read dense rows in order: the hardware fetches
    // the next tile's input.
    if constexpr (FC >= 0)
        reduce(std::false_type());
    else if (c.src_ahead)
        reduce(std::true_type());
    else
        reduce(std::false_type());
    if (c.bias) {
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) {
            const T b = V::load(c.bias + j * VL);
#pragma GCC unroll 28
            for (int u = 0; u < UR; ++u)
                acc[u][j] = V::add(acc[u][j], b);
        }
    }
    if (c.stream) {
#pragma GCC unroll 28
        for (int u = 0; u < UR; ++u)
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j)
                V::stream(c.dst + doff[j] + dp(u), acc[u][j]);
        return;
    }
#pragma GCC unroll 28
    for (int u = 0; u < UR; ++u)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j)
            V::store(c.dst + doff[j] + dp(u), acc[u][j]);
}

// Asks for the element n elements past p (which may lie past the end of
// p's tensor: a prefetch never faults).
inline void bconv_ahead(const float *p, bconv_dim_t n) {
    __builtin_prefetch(reinterpret_cast<const void *>(
            reinterpret_cast<uintptr_t>(p) + (uintptr_t)n * sizeof(float)));
}

// The sums of a weight-gradient tile over its rows; with PF, each point
// also asks for the rows the call names.
template <typename V, int BO, int NB, int A, bool PF>
__attribute__((always_inline)) inline void bconv_bwd_w_rows(
        const bconv_bwd_w_call_t &c, const bconv_dim_t *ddoff,
        typename V::T (&acc)[A][NB]) {
    using T = typename V::T;
    for (int r = 0; r < c.nrows; ++r) {
        const float *s = c.src + c.src_row[r];
        const float *d = c.dd + c.dd_row[r];
        for (bconv_dim_t p = 0; p < c.npts; ++p) {
            if (PF) {
                if (c.pf_src) bconv_ahead(s, c.pf_src);
                if (c.pf_next) bconv_ahead(s, c.pf_next);
                if (c.pf_dd) {
#pragma GCC unroll 4
                    for (int j = 0; j < NB; ++j)
                        bconv_ahead(d + ddoff[j], c.pf_dd);
                }
            }
            T dv[NB];
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j)
                dv[j] = V::load(d + ddoff[j]);
#pragma GCC unroll 16
            for (int a = 0; a < A; ++a) {
                const T b = V::bcast(s + a);
#pragma GCC unroll 4
                for (int j = 0; j < NB; ++j)
                    acc[a][j] = V::fma(b, dv[j], acc[a][j]);
            }
            s += c.src_pt;
            d += BO;
        }
    }
}

template <typename V, int BO, int NB, int A>
void bconv_bwd_w_tile(const bconv_bwd_w_call_t &c) {
    using T = typename V::T;
    bconv_dim_t ddoff[NB], dwoff[NB];
    bconv_vec_offsets<V::VL, BO, NB>(c.dd_ocb, c.dw_ocb, ddoff, dwoff);
    T acc[A][NB];
#pragma GCC unroll 16
    for (int a = 0; a < A; ++a)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j)
            acc[a][j] = V::zero();
    if (c.pf_src || c.pf_dd || c.pf_next)
        bconv_bwd_w_rows<V, BO, NB, A, true>(c, ddoff, acc);
    else
        bconv_bwd_w_rows<V, BO, NB, A, false>(c, ddoff, acc);
#pragma GCC unroll 16
    for (int a = 0; a < A; ++a)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) {
            float *o = c.dw + a * BO + dwoff[j];
            V::store(o, c.add ? V::add(V::load(o), acc[a][j]) : acc[a][j]);
        }
}

// The tables of one level: forward tiles for every point count up to
// UR_MAX, weight-gradient tiles for every channel count up to A_MAX.
template <typename V, int BO, int SOW, int NB, int... U>
bconv_fwd_ker_t bconv_fwd_pick(int ur, std::integer_sequence<int, U...>) {
    static const bconv_fwd_ker_t t[] = {bconv_fwd_tile<V, BO, SOW, NB, U + 1>...};
    return ur >= 1 && ur <= (int)sizeof...(U) ? t[ur - 1] : nullptr;
}

// Tiles over h rows of W points, 2 <= h <= bconv_rows_max, of at most
// UR_MAX points.
template <typename V, int BO, int SOW, int NB, int UR_MAX, int W>
bconv_fwd_ker_t bconv_fwd_rows_w(int h) {
    static_assert(bconv_rows_max == 4, "tiles of 2 to 4 rows");
    if constexpr (2 * W > UR_MAX) {
        return nullptr;
    } else {
        if (h == 2) return bconv_fwd_tile<V, BO, SOW, NB, 2 * W, W>;
        if constexpr (3 * W <= UR_MAX)
            if (h == 3) return bconv_fwd_tile<V, BO, SOW, NB, 3 * W, W>;
        if constexpr (4 * W <= UR_MAX)
            if (h == 4) return bconv_fwd_tile<V, BO, SOW, NB, 4 * W, W>;
        return nullptr;
    }
}

// The forward tile of ur points in rows of w (w >= ur: one row) of those
// built up to UR_MAX points.
template <typename V, int BO, int SOW, int NB, int UR_MAX, int... U>
bconv_fwd_ker_t bconv_fwd_pick_rows(
        int ur, int w, std::integer_sequence<int, U...> seq) {
    if (w >= ur) return bconv_fwd_pick<V, BO, SOW, NB>(ur, seq);
    using rows_t = bconv_fwd_ker_t (*)(int);
    static const rows_t t[]
            = {bconv_fwd_rows_w<V, BO, SOW, NB, UR_MAX, U + 1>...};
    if (w < 1 || w > (int)sizeof...(U) || ur % w != 0) return nullptr;
    return t[w - 1](ur / w);
}

template <typename V, int BO, int NB, int... U>
bconv_bwd_w_ker_t bconv_bwd_w_pick(int a, std::integer_sequence<int, U...>) {
    static const bconv_bwd_w_ker_t t[] = {bconv_bwd_w_tile<V, BO, NB, U + 1>...};
    return a >= 1 && a <= (int)sizeof...(U) ? t[a - 1] : nullptr;
}
