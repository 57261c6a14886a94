// Support of the library's white-box unit tests.
#include "lib_tester.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "common/utils.hpp"

namespace vyxl {
namespace lib {
namespace test {

// Gives white-box tests their tensors, attributes and primitive runs without each test repeating
// the library calls. tensor_t reads and writes elements by logical index whatever the memory
// layout, and attr_builder_t gathers attributes through chained calls. prim_tester_t creates a
// descriptor first, then makes argument tensors from it on demand, executes and compares; make_pd
// and run do the underlying work. check_scratchpad_modes goes through the flat interface instead
// and runs one implementation with a library-owned and a user-owned scratchpad.
md_t tag_md(const std::vector<dim_t> &dims, int dt, int tag) {
    md_t md {};
    vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
            (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag);
    return md;
}

md_t strides_md(const std::vector<dim_t> &dims, int dt,
        const std::vector<dim_t> &strides) {
    md_t md {};
    vyxl_memory_desc_init_by_strides(&md, (int)dims.size(), dims.data(),
            (vyxl_data_type_t)dt, strides.data());
    return md;
}

const vyxl_engine &engine() {
    // Created on the first call and shared by all later ones. Nothing here destroys it, so tensors
    // and descriptors built on it cannot outlive it.
    static vyxl_engine *e = [] {
        vyxl_engine *x = nullptr;
        vyxl_engine_create(&x, vyxl_cpu, 0);
        return x;
    }();
    return *e;
}

tensor_t::tensor_t(const md_t &md) {
    // The creation call takes a non-const engine, hence the cast. VYXL_MEMORY_ALLOCATE asks the
    // library for the buffer, so the tensor has no storage of its own to free.
    vyxl_memory_create(&mem_, &md, const_cast<vyxl_engine *>(&engine()),
            VYXL_MEMORY_ALLOCATE);
}

tensor_t::~tensor_t() {
    vyxl_memory_destroy(mem_);
}

namespace {
// Splits a logical index into a position with the last dimension running fastest. For dims 2x3x4
// and l = 17: 17 % 4 = 1 leaves 4, 4 % 3 = 1 leaves 1, and 1 % 2 = 1, giving position (1, 1, 1).
void pos_of(const md_t &md, dim_t l, dim_t *pos) {
    for (int d = md.ndims - 1; d >= 0; --d) {
        pos[d] = l % md.dims[d];
        l /= md.dims[d];
    }
}
} // namespace

void tensor_t::set_l(dim_t l, float v) {
    dim_t pos[VYXL_MAX_NDIMS];
    pos_of(md(), l, pos);
    // The position is turned into a physical offset by the descriptor, so the same l names the
    // same element in every layout, and the value is converted to the stored type.
    store_from_f32(md().data_type, mem_->handle, md_off_v(md(), pos), v);
}

float tensor_t::get_l(dim_t l) const {
    dim_t pos[VYXL_MAX_NDIMS];
    pos_of(md(), l, pos);
    return load_as_f32(md().data_type, mem_->handle, md_off_v(md(), pos));
}

// Fills in logical order from a generator that depends only on the seed, so equal seeds and dims
// give equal contents in any layout. Both bounds are included: -4 to 4 takes the remainder by 9.
// hi must not be below lo, since hi = lo - 1 would make the divisor zero.
void tensor_t::fill(int seed, int lo, int hi) {
    uint32_t s = 2654435761u * (uint32_t)(seed + 1);
    for (dim_t l = 0; l < nelems(); ++l) {
        s = s * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so the lowest 8 are shifted
        // out before the remainder is taken.
        set_l(l, (float)(lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1))));
    }
}

void tensor_t::fill(const std::vector<float> &logical) {
    // Stops at the shorter of the two; elements past the end of the vector keep their values.
    for (dim_t l = 0; l < (dim_t)logical.size() && l < nelems(); ++l)
        set_l(l, logical[(size_t)l]);
}

std::vector<float> tensor_t::read() const {
    std::vector<float> v((size_t)nelems());
    for (dim_t l = 0; l < nelems(); ++l)
        v[(size_t)l] = get_l(l);
    return v;
}

bool tensor_t::padding_is_zero() const {
    const size_t esz = dt_size(md().data_type);
    // Without an element size or a buffer there is nothing to inspect, and the division below
    // needs a nonzero size.
    if (esz == 0 || mem_->handle == nullptr) return true;
    const size_t n = md_size(md()) / esz;
    // Marks each physical slot that a logical element occupies. The slots left unmarked are
    // padding, and every byte of theirs must be zero.
    std::vector<bool> logical(n, false);
    for (dim_t l = 0; l < nelems(); ++l)
        logical[(size_t)md_off_l(md(), l)] = true;
    const auto *bytes = static_cast<const unsigned char *>(mem_->handle);
    for (size_t e = 0; e < n; ++e)
        for (size_t b = 0; !logical[e] && b < esz; ++b)
            if (bytes[e * esz + b] != 0) return false;
    return true;
}

attr_builder_t::attr_builder_t() {
    vyxl_primitive_attr_create(&attr_);
    vyxl_post_ops_create(&po_);
}

attr_builder_t::~attr_builder_t() {
    vyxl_post_ops_destroy(po_);
    vyxl_primitive_attr_destroy(attr_);
}

attr_builder_t &attr_builder_t::oscales(dim_t count, int mask, const float *v) {
    vyxl_primitive_attr_set_output_scales(attr_, count, mask, v);
    return *this;
}

attr_builder_t &attr_builder_t::zero_point(int arg, int32_t v) {
    vyxl_primitive_attr_set_zero_points(attr_, arg, 1, 0, &v);
    return *this;
}

// The placeholder stands in for a zero point that is known only at execution.
attr_builder_t &attr_builder_t::zero_point_runtime(int arg) {
    vyxl_primitive_attr_set_zero_points(
            attr_, arg, 1, 0, &VYXL_RUNTIME_S32_VAL_REP);
    return *this;
}

attr_builder_t &attr_builder_t::scale(int arg, float v) {
    vyxl_primitive_attr_set_scales(attr_, arg, 1, 0, &v);
    return *this;
}

// Each append is followed by setting the whole chain on attr_ again, so the attribute holds the
// operations so far, in the order of the calls. sum and binary do the same.
attr_builder_t &attr_builder_t::eltwise(int alg, float alpha, float beta) {
    vyxl_post_ops_append_eltwise(po_, 1.f, (vyxl_alg_kind_t)alg, alpha, beta);
    vyxl_primitive_attr_set_post_ops(attr_, po_);
    return *this;
}

attr_builder_t &attr_builder_t::sum(float scale) {
    vyxl_post_ops_append_sum(po_, scale);
    vyxl_primitive_attr_set_post_ops(attr_, po_);
    return *this;
}

attr_builder_t &attr_builder_t::binary(int alg, const md_t &src1) {
    vyxl_post_ops_append_binary(po_, (vyxl_alg_kind_t)alg, &src1);
    vyxl_primitive_attr_set_post_ops(attr_, po_);
    return *this;
}

// The reference points into the builder's own attribute, so it must not be used after the builder
// is gone.
const attr_t &attr_builder_t::get() const {
    return attr_->attr;
}

status_t make_pd(pd_create_f create, const void *op_desc, const attr_t &attr,
        std::unique_ptr<pd_t> &pd, const pd_t *hint) {
    op_desc_t od;
    // If the copy fails, the function returns here and pd keeps its old value; after that point pd
    // is replaced whatever create returns.
    VYXL_CHECK(op_desc_copy(od, op_desc));
    pd_t *p = nullptr;
    const status_t st = create(&p, od, attr, engine(), hint);
    pd.reset(p);
    return st;
}

status_t run(const pd_t &pd, const std::map<int, vyxl_memory *> &args) {
    std::shared_ptr<primitive_t> prim;
    VYXL_CHECK(pd.create_primitive(prim));
    exec_ctx_t ctx(nullptr, args);
    // The scratchpad as execution gives it: the caller's in user mode,
    // else one of the primitive's size.
    std::vector<char> scratch(pd.scratchpad_size());
    auto user = args.find(VYXL_ARG_SCRATCHPAD);
    // The temporary buffer belongs to this call and lives until execute returns. A primitive that
    // needs no scratchpad gets a null pointer.
    ctx.set_scratchpad(user != args.end() ? user->second->handle
                    : scratch.empty()      ? nullptr
                                           : scratch.data());
    return prim->execute(ctx);
}

status_t prim_tester_t::create(pd_create_f create, const void *op_desc,
        const attr_t &attr, const pd_t *hint) {
    // Old tensors were shaped for the previous descriptor, so they are dropped before the new one
    // is made. Aliases are kept.
    args_.clear();
    return make_pd(create, op_desc, attr, pd_, hint);
}

status_t prim_tester_t::create_flat(
        const void *op_desc, const vyxl_primitive_attr *attr) {
    args_.clear();
    pd_.reset();
    vyxl_primitive_desc *pd = nullptr;
    const status_t st = vyxl_primitive_desc_create(&pd, op_desc, attr,
            const_cast<vyxl_engine *>(&engine()), nullptr);
    // The flat descriptor is destroyed on the next line, so the tester keeps a clone. After a
    // failure pd_ stays empty because it was reset above.
    if (st == vyxl_success) pd_.reset(pd->pd->clone());
    vyxl_primitive_desc_destroy(pd);
    return st;
}

// Follows aliases to the id that owns the tensor and creates that tensor on first use from the
// descriptor's own layout. A descriptor must therefore exist, and a chain of aliases must not loop
// back on itself.
tensor_t &prim_tester_t::arg(int id) {
    auto a = alias_.find(id);
    if (a != alias_.end()) return arg(a->second);
    auto &t = args_[id];
    if (!t) t.reset(new tensor_t(*pd_->arg_md(id)));
    return *t;
}

tensor_t &prim_tester_t::arg(int id, const md_t &md) {
    // Replaces an earlier tensor with its contents, so references to it become invalid. Aliases
    // are not followed here.
    args_[id].reset(new tensor_t(md));
    return *args_[id];
}

std::vector<float> prim_tester_t::fill(int id, int seed, int lo, int hi) {
    tensor_t &t = arg(id);
    t.fill(seed, lo, hi);
    // Returns what was stored, not what was asked for, so a reference result can be computed from
    // values already converted to the tensor's type.
    return t.read();
}

std::vector<float> prim_tester_t::fill(
        int id, const std::vector<float> &logical) {
    tensor_t &t = arg(id);
    t.fill(logical);
    return t.read();
}

status_t prim_tester_t::execute() {
    std::map<int, vyxl_memory *> args;
    for (auto &e : args_)
        args[e.first] = e.second->mem();
    // Aliases come second so that they win over a tensor held under the same id. Both ids then
    // carry the same memory object, as an in-place run needs.
    for (const auto &a : alias_)
        args[a.first] = arg(a.second).mem();
    return run(*pd_, args);
}

// Returns the number of differing elements. With tol 0 values must be equal; otherwise the limit
// is relative, so tol 0.001 allows about 0.2 around 200 but nothing around an expected 0. A wrong
// element count is reported separately and is not part of the result.
int prim_tester_t::compare(int id, const std::vector<float> &expected,
        const std::string &name, float tol) {
    const std::vector<float> got = arg(id).read();
    EXPECT_EQ(got.size(), expected.size()) << name << ": element count";
    int bad = 0;
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        const float e = expected[i];
        const bool same = tol == 0.f
                ? got[i] == e
                : std::fabs(got[i] - e) <= tol * std::fabs(e);
        // NaN equals nothing, itself included, so a pair of NaNs is accepted explicitly.
        if (same || (std::isnan(got[i]) && std::isnan(e))) continue;
        // Only the first five differences are printed, though all are counted, which keeps the log
        // of a badly wrong tensor readable.
        if (++bad <= 5)
            ADD_FAILURE() << name << ": element " << i << " expected " << e
                          << " got " << got[i];
    }
    return bad;
}

// Gives the value that v takes when stored as dt. The small integer types clamp before rounding,
// so 130.6 becomes 127 for s8; in the default rounding mode ties go to even, so 2.5 becomes 2.
// bf16 goes to its bits and back to lose the same precision.
float round_to(int dt, float v) {
    switch (dt) {
        case vyxl_s8: return std::nearbyint(std::min(127.f, std::max(-128.f, v)));
        case vyxl_u8: return std::nearbyint(std::min(255.f, std::max(0.f, v)));
        case vyxl_s32: return std::nearbyint(v);
        case vyxl_bf16: return bf16_bits_to_f32(f32_to_bf16_bits(v));
        default: return v;
    }
}

void check_scratchpad_modes(const scratchpad_case_t &c, bool may_be_absent) {
    SCOPED_TRACE(c.name);
    vyxl_engine *eng = const_cast<vyxl_engine *>(&engine());
    vyxl_stream *stream = nullptr;
    // ASSERT_EQ leaves the function on failure, which works only because it returns void.
    ASSERT_EQ(vyxl_stream_create(&stream, eng, vyxl_stream_default_flags),
            vyxl_success);
    // Index 0 holds the output in library mode and index 1 that in user mode.
    std::vector<float> results[2];
    for (int user = 0; user < 2; ++user) {
        vyxl_primitive_attr *attr = nullptr;
        vyxl_primitive_attr_create(&attr);
        vyxl_primitive_attr_set_scratchpad_mode(attr,
                user ? vyxl_scratchpad_mode_user : vyxl_scratchpad_mode_library);
        if (c.post_ops) vyxl_primitive_attr_set_post_ops(attr, c.post_ops);
        vyxl_primitive_desc_iterator *it = nullptr;
        const status_t st = vyxl_primitive_desc_iterator_create(
                &it, c.op_desc, attr, eng, nullptr);
        vyxl_primitive_attr_destroy(attr);
        vyxl_primitive_desc *pd = nullptr;
        // Walks the offered implementations until the name matches c.impl. Each rejected
        // descriptor is destroyed and pd set back to null, so null after the loop means that none
        // matched or the iterator could not be created.
        while (st == vyxl_success) {
            pd = vyxl_primitive_desc_iterator_fetch(it);
            const char *name = nullptr;
            vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
            if (std::string(name) == c.impl) break;
            vyxl_primitive_desc_destroy(pd);
            pd = nullptr;
            if (vyxl_primitive_desc_iterator_next(it) != vyxl_success) break;
        }
        vyxl_primitive_desc_iterator_destroy(it);
        if (pd == nullptr) {
            if (!may_be_absent) ADD_FAILURE() << c.impl << " not offered";
            // Leaves the loop over modes. If the implementation is absent from the first mode,
            // both results stay empty and compare equal; if only user mode lacks it, the final
            // comparison fails when library mode gave output.
            break;
        }
        // Starts at -1 so that a query that writes nothing cannot pass for the 0 expected in user
        // mode, where the library holds no scratchpad.
        int64_t held = -1;
        EXPECT_EQ(vyxl_primitive_desc_query(
                          pd, vyxl_query_memory_consumption_s64, 0, &held),
                vyxl_success);
        const md_t *sp
                = vyxl_primitive_desc_query_md(pd, vyxl_query_scratchpad_md, 0);
        EXPECT_EQ(sp, vyxl_primitive_desc_query_md(
                              pd, vyxl_query_exec_arg_md, VYXL_ARG_SCRATCHPAD));
        const size_t bytes = pd->pd->scratchpad_size();
        EXPECT_EQ(bytes > 0, c.has_scratchpad) << "scratchpad bytes " << bytes;
        EXPECT_EQ(held, user ? 0 : (int64_t)bytes) << "query 6";
        EXPECT_EQ(md_size(*sp), user ? bytes : 0) << "query 136";
        if (user && bytes > 0) {
            EXPECT_EQ(sp->ndims, 1);
            EXPECT_EQ(sp->data_type, vyxl_u8);
        }

        // Inputs from fixed seeds; the user's scratchpad over a buffer with
        // a guard after it.
        std::map<int, std::unique_ptr<tensor_t>> mem;
        std::vector<vyxl_exec_arg_t> args;
        for (const auto &a : pd->pd->args()) {
            if (a.first == VYXL_ARG_SCRATCHPAD || a.second.first.ndims == 0)
                continue;
            mem[a.first].reset(new tensor_t(a.second.first));
            tensor_t &t = *mem[a.first];
            const int dt = t.md().data_type;
            // The argument id is the seed, so both modes start from identical contents. Unsigned
            // data takes 0 to 8, the other types -4 to 4.
            t.fill(a.first, dt == vyxl_u8 ? 0 : -4, dt == vyxl_u8 ? 8 : 4);
            args.push_back({a.first, t.mem()});
        }
        const size_t guard = 256;
        // The pattern covers the scratchpad and the guard behind it, so later a changed byte shows
        // where something was written.
        std::vector<unsigned char> buf(bytes + guard, 0xA5);
        vyxl_memory *spm = nullptr;
        if (user && bytes > 0) {
            EXPECT_EQ(vyxl_memory_create(&spm, sp, eng, buf.data()),
                    vyxl_success);
        }
        vyxl_primitive *prim = nullptr;
        EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
        // Execution must refuse a missing scratchpad and one that is a single byte short. Both are
        // tried before the proper memory joins the arguments for the real run.
        if (spm && prim) {
            EXPECT_EQ(vyxl_primitive_execute(
                              prim, stream, (int)args.size(), args.data()),
                    vyxl_invalid_arguments)
                    << "without argument 80";
            const md_t short_md = tag_md({(dim_t)bytes - 1}, vyxl_u8, vyxl_a);
            vyxl_memory *shortm = nullptr;
            vyxl_memory_create(&shortm, &short_md, eng, buf.data());
            std::vector<vyxl_exec_arg_t> with_short = args;
            with_short.push_back({VYXL_ARG_SCRATCHPAD, shortm});
            EXPECT_EQ(vyxl_primitive_execute(prim, stream,
                              (int)with_short.size(), with_short.data()),
                    vyxl_invalid_arguments)
                    << "short argument 80";
            vyxl_memory_destroy(shortm);
            args.push_back({VYXL_ARG_SCRATCHPAD, spm});
        }
        if (prim) {
            EXPECT_EQ(vyxl_primitive_execute(
                              prim, stream, (int)args.size(), args.data()),
                    vyxl_success);
        }
        // At least one byte inside must have changed, which shows that the user's buffer was
        // really used, and none in the guard may have.
        if (spm) {
            size_t touched = 0;
            for (size_t i = 0; i < bytes; ++i)
                touched += buf[i] != 0xA5;
            EXPECT_GT(touched, 0u) << "the user's scratchpad is not used";
            size_t past = 0;
            for (size_t i = bytes; i < buf.size(); ++i)
                past += buf[i] != 0xA5;
            EXPECT_EQ(past, 0u) << "written past the scratchpad";
        }
        // Read now, because the tensors in mem are destroyed at the end of this pass.
        if (mem.count(c.out_arg)) results[user] = mem[c.out_arg]->read();
        vyxl_primitive_destroy(prim);
        vyxl_memory_destroy(spm);
        vyxl_primitive_desc_destroy(pd);
    }
    EXPECT_EQ(results[0], results[1]) << "library and user mode differ";
    vyxl_stream_destroy(stream);
}

} // namespace test
} // namespace lib
} // namespace vyxl
