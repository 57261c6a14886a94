// The flat interface of primitive descriptors and primitives: the
// implementation iterator, creation of reorder, sum and concat descriptors,
// queries, primitive creation through the cache, and execution.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "md_canonical.hpp"
#include "primitive_cache.hpp"
#include "vyxl_internal.hpp"

using namespace vyxl::lib;

// Turns calls on flat handles into work on pd_t and primitive_t objects. A descriptor request
// builds an iterator, which advance moves along the implementation list of its kind until one
// accepts; reorder, sum and concat walk their own lists in a single call. The pd that results is
// put into a handle by wrap. Creating a primitive asks the cache first, and execution checks the
// memories, finds a scratchpad and runs the shared implementation. Calls into implementations to
// create or execute go through guarded, and library-mode executions share the one block kept in
// scratch_reuse.
struct vyxl_primitive_desc_iterator {
    // The request is held as copies, so the caller may change or destroy its own objects while the
    // iterator is in use.
    op_desc_t op_desc;
    attr_t attr;
    vyxl_engine engine;
    std::unique_ptr<pd_t> hint;
    // Borrowed from impl_list, not owned. It must be set before advance runs, which reads it
    // without a null test.
    const std::vector<pd_create_f> *list = nullptr;
    size_t next = 0; // list position after the current implementation
    // Owned by the iterator. Fetching hands out clones, so moving on does not disturb descriptors
    // fetched earlier.
    std::unique_ptr<pd_t> current;
};

namespace {

// Runs f at the flat boundary, where no exception may pass: an allocation
// failure is status 1, anything else thrown status 2.
template <typename F>
status_t guarded(F f) {
    // Handlers are tried in order, so the one for bad_alloc has to stand before the catch-all, or
    // a failed allocation would be reported as invalid arguments.
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return vyxl_out_of_memory;
    } catch (...) {
        return vyxl_invalid_arguments;
    }
}

// Creating a descriptor counts as reading the instruction-set limit:
// implementations choose by it.
void read_isa_limit() {
    // The returned mask is dropped; the call is made for its effect. Callers make it before they
    // try the first implementation.
    vyxl::impl::cpu::x64::get_max_cpu_isa_mask(true);
}

// Library-mode scratchpads belong to one execution. The block of the last
// one is kept for the next: a large block bypasses the allocator's reuse,
// and a primitive run in a loop would map and fault in fresh pages every
// time. Constant-initialised and never destroyed.
struct scratch_reuse_t {
    // Guards block and bytes, as executions may run on several threads at once.
    std::mutex lock;
    void *block = nullptr;
    // Means something only while block is set: take clears the pointer and leaves the old size
    // here, so tests look at block first.
    size_t bytes = 0;

    // A block of at least want bytes; its size in got.
    void *take(size_t want, size_t &got) {
        {
            // Held only while the pointer changes hands and released before the allocation below,
            // so a slow allocation does not hold up other executions.
            std::lock_guard<std::mutex> g(lock);
            // With 4096 bytes kept, a request for 1000 takes the whole block and got is 4096; a
            // request for 5000 leaves it in place and allocates.
            if (block && bytes >= want) {
                void *p = block;
                got = bytes;
                // Ownership passes to the caller. An execution running at the same time finds
                // nothing here and allocates its own block.
                block = nullptr;
                return p;
            }
        }
        // Set even if the allocation fails, so the caller must test the pointer, not the size.
        got = want;
        return vyxl::impl::malloc(want, 64);
    }
    // Keeps the larger of p (of size got) and the kept block.
    void give(void *p, size_t got) {
        std::lock_guard<std::mutex> g(lock);
        // With 4096 bytes kept, a returned block of 1000 is freed and one of 8192 replaces the
        // kept one. At most one block stays behind, however many executions ran together.
        if (block && bytes >= got) {
            vyxl::impl::free(p);
            return;
        }
        vyxl::impl::free(block);
        block = p;
        bytes = got;
    }
};
scratch_reuse_t scratch_reuse;

// The null test comes first, so entry points can pass the caller's pointer straight in.
bool engine_ok(const vyxl_engine *e) {
    return e != nullptr && e->kind == vyxl_cpu && e->index == 0;
}

// Moves the iterator to the next implementation that accepts its request:
// 0, 4 when none is left, or an implementation's error other than 3.
status_t advance(vyxl_primitive_desc_iterator &it) {
    while (it.next < it.list->size()) {
        // The position moves on before the attempt, so an implementation that refuses or fails is
        // not tried again by the next call.
        pd_create_f create = (*it.list)[it.next++];
        pd_t *pd = nullptr;
        status_t st = guarded([&] {
            return create(&pd, it.op_desc, it.attr, it.engine, it.hint.get());
        });
        // Success without a pd is treated as a refusal, and the search goes on.
        if (st == vyxl_success && pd) {
            // Frees the previous implementation, which happens only once its successor exists.
            it.current.reset(pd);
            return vyxl_success;
        }
        // Frees a pd that a failing create may have left behind; deleting null does nothing.
        delete pd;
        // If the first two implementations answer 3 and the third 0, the loop passes both by and
        // stops with next at 3. An error such as 2 ends the search at once.
        if (st != vyxl_unimplemented && st != vyxl_success) return st;
    }
    return vyxl_iterator_ends;
}

// Takes ownership of pd in every case: it ends up in the handle, or is deleted when the handle
// cannot be allocated. A null pd gives a null handle, so callers test only the result.
vyxl_primitive_desc *wrap(pd_t *pd, const vyxl_engine &engine) {
    if (pd == nullptr) return nullptr;
    auto *h = new (std::nothrow) vyxl_primitive_desc();
    if (h == nullptr) {
        delete pd;
        return nullptr;
    }
    h->pd.reset(pd);
    h->engine = engine;
    // A separate copy, so that vyxl_primitive_desc_get_attr can return a pointer into the handle.
    h->attr.attr = pd->attr();
    return h;
}

bool any_runtime(int n, const md_t *mds) {
    for (int i = 0; i < n; ++i)
        if (md_has_runtime(mds[i])) return true;
    return false;
}

// The format tag whose layout md has, 0 when none has it.
int tag_of(const md_t &md) {
    if (md.format_kind != vyxl_blocked) return 0;
    // Tags are tried in ascending order and the first match is returned, so when several fit the
    // same descriptor the lowest one wins.
    for (int tag = vyxl_a; tag < vyxl_format_tag_last; ++tag)
        if (tag_ndims(tag) == md.ndims && md_matches_tag(md, tag)) return tag;
    return 0;
}

// The destination of sum and concat when the caller leaves the choice:
// the first source's layout when every source shares it, else plain.
status_t choose_dst(md_t &dst, const md_t *user, int n, const md_t *srcs,
        const dim_t *dims) {
    // Needs at least one source; both callers refuse n <= 0 before they get here.
    const md_t &first = srcs[0];
    // A caller may fix the data type and leave only the layout open: an "any" descriptor of type
    // s8 keeps s8. A null or untyped one takes the type of the first source.
    const int dt = user && user->data_type != vyxl_data_type_undef
            ? user->data_type
            : first.data_type;
    int tag = tag_of(first);
    // One source that differs sets tag to 0, which also ends the loop: with two sources in one
    // layout and a third in another, the result is plain.
    for (int i = 1; i < n && tag; ++i)
        if (!md_matches_tag(srcs[i], tag)) tag = 0;
    // The shape comes from dims and not from the first source, because a concat's destination is
    // longer along its axis.
    if (tag) return md_init_by_tag(dst, first.ndims, dims, dt, tag);
    return md_init_by_strides(dst, first.ndims, dims, dt, nullptr);
}

} // namespace

extern "C" {

// ------------------------------------------------------------- iterator
VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_create(
        vyxl_primitive_desc_iterator_t *iterator, const_vyxl_op_desc_t op_desc,
        const_vyxl_primitive_attr_t attr, vyxl_engine_t engine,
        const_vyxl_primitive_desc_t hint) {
    if (iterator == nullptr || op_desc == nullptr || !engine_ok(engine))
        return vyxl_invalid_arguments;
    // The unique_ptr frees the iterator on each early return below; it is released to the caller
    // only after an implementation was found.
    auto it = std::unique_ptr<vyxl_primitive_desc_iterator>(
            new (std::nothrow) vyxl_primitive_desc_iterator());
    if (!it) return vyxl_out_of_memory;
    VYXL_CHECK(op_desc_copy(it->op_desc, op_desc));
    // Can be checked only now, as the kind is known once the descriptor has been copied.
    if (hint && hint->pd->kind() != it->op_desc.kind())
        return vyxl_invalid_arguments;
    read_isa_limit();
    if (attr) it->attr = attr->attr;
    it->engine = *engine;
    // Cloned, so the caller may destroy its hint handle straight after this call.
    if (hint) it->hint.reset(hint->pd->clone());
    it->list = &impl_list(it->op_desc.kind());
    // Creation already moves to the first implementation, so a new iterator can be fetched from
    // before any call to next.
    status_t st = advance(*it);
    // Running out here means that no implementation accepted the request at all, which is reported
    // as unimplemented; the end status is left for vyxl_primitive_desc_iterator_next.
    if (st == vyxl_iterator_ends) return vyxl_unimplemented;
    if (st != vyxl_success) return st;
    *iterator = it.release();
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_next(
        vyxl_primitive_desc_iterator_t iterator) {
    if (iterator == nullptr) return vyxl_invalid_arguments;
    status_t st = advance(*iterator);
    // At the end the iterator keeps standing on its last implementation.
    return st;
}

VYXL_API vyxl_primitive_desc_t vyxl_primitive_desc_iterator_fetch(
        const_vyxl_primitive_desc_iterator_t iterator) {
    if (iterator == nullptr || !iterator->current) return nullptr;
    // Each fetch gives an independent handle that the caller must destroy; the iterator keeps its
    // own pd.
    return wrap(iterator->current->clone(), iterator->engine);
}

VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_destroy(
        vyxl_primitive_desc_iterator_t iterator) {
    // Null is accepted, as delete does nothing for it.
    delete iterator;
    return vyxl_success;
}

// ------------------------------------------------ primitive descriptors
VYXL_API vyxl_status_t vyxl_primitive_desc_create(
        vyxl_primitive_desc_t *primitive_desc, const_vyxl_op_desc_t op_desc,
        const_vyxl_primitive_attr_t attr, vyxl_engine_t engine,
        const_vyxl_primitive_desc_t hint) {
    if (primitive_desc == nullptr) return vyxl_invalid_arguments;
    // A one-step iteration: the first implementation in the list that accepts is the one returned.
    vyxl_primitive_desc_iterator_t it = nullptr;
    VYXL_CHECK(vyxl_primitive_desc_iterator_create(
            &it, op_desc, attr, engine, hint));
    *primitive_desc = vyxl_primitive_desc_iterator_fetch(it);
    // The handle fetched above holds a clone, so it does not depend on the iterator.
    vyxl_primitive_desc_iterator_destroy(it);
    // A created iterator has a current implementation, so a null handle here can only come from a
    // failed allocation.
    return *primitive_desc ? vyxl_success : vyxl_out_of_memory;
}

VYXL_API vyxl_status_t vyxl_primitive_desc_clone(
        vyxl_primitive_desc_t *primitive_desc,
        const_vyxl_primitive_desc_t existing) {
    if (primitive_desc == nullptr || existing == nullptr)
        return vyxl_invalid_arguments;
    *primitive_desc = wrap(existing->pd->clone(), existing->engine);
    return *primitive_desc ? vyxl_success : vyxl_out_of_memory;
}

VYXL_API vyxl_status_t vyxl_primitive_desc_get_attr(
        const_vyxl_primitive_desc_t primitive_desc,
        const_vyxl_primitive_attr_t *attr) {
    // The attribute handed out belongs to the descriptor handle: it is valid until that handle is
    // destroyed and is not the caller's to free.
    if (primitive_desc == nullptr || attr == nullptr)
        return vyxl_invalid_arguments;
    *attr = &primitive_desc->attr;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_desc_destroy(
        vyxl_primitive_desc_t primitive_desc) {
    delete primitive_desc;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_desc_query(
        const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what,
        int index, void *result) {
    // The type behind result depends on the query, and the caller must pass a pointer to the
    // matching one. Descriptors, engines and operation descriptors are returned as pointers into
    // the handle or its pd, not as copies.
    if (primitive_desc == nullptr || result == nullptr)
        return vyxl_invalid_arguments;
    const pd_t &pd = *primitive_desc->pd;
    switch ((int)what) {
        case vyxl_query_engine:
            *static_cast<vyxl_engine_t *>(result)
                    = const_cast<vyxl_engine *>(&primitive_desc->engine);
            return vyxl_success;
        case vyxl_query_primitive_kind:
            *static_cast<vyxl_primitive_kind_t *>(result)
                    = (vyxl_primitive_kind_t)pd.kind();
            return vyxl_success;
        case vyxl_query_num_of_inputs_s32:
            *static_cast<int *>(result) = pd.n_inputs();
            return vyxl_success;
        case vyxl_query_num_of_outputs_s32:
            *static_cast<int *>(result) = pd.n_outputs();
            return vyxl_success;
        case vyxl_query_memory_consumption_s64:
            *static_cast<int64_t *>(result) = pd.memory_consumption();
            return vyxl_success;
        case vyxl_query_impl_info_str:
            *static_cast<const char **>(result) = pd.name();
            return vyxl_success;
        case vyxl_query_prop_kind:
            if (!pd.kind_has_prop()) return vyxl_unimplemented;
            *static_cast<vyxl_prop_kind_t *>(result)
                    = (vyxl_prop_kind_t)pd.prop_kind();
            return vyxl_success;
        case vyxl_query_scratchpad_engine:
        case vyxl_query_reorder_src_engine:
        case vyxl_query_reorder_dst_engine:
            // The scratchpad engine is answered for every kind, the source and destination engines
            // for reorders only. All three give the handle's single engine.
            if ((int)what != vyxl_query_scratchpad_engine
                    && pd.kind() != vyxl_reorder)
                return vyxl_invalid_arguments;
            *static_cast<vyxl_engine_t *>(result)
                    = const_cast<vyxl_engine *>(&primitive_desc->engine);
            return vyxl_success;
        default: break;
    }
    // Relies on these queries being numbered without a gap. An index with no meaning is still a
    // success: the result is then the zero descriptor.
    if (what >= vyxl_query_src_md && what <= vyxl_query_scratchpad_md) {
        *static_cast<const md_t **>(result) = pd.query_md(what, index);
        return vyxl_success;
    }
    // Here the index is an execution argument number, not a position among the sources or
    // destinations.
    if (what == vyxl_query_exec_arg_md) {
        *static_cast<const md_t **>(result) = pd.arg_md(index);
        return vyxl_success;
    }
    // One record serves convolution and deconvolution, so either asks for
    // it under the convolution's query too.
    if (what == vyxl_query_some_d
            || (int)what == vyxl_query_some_d + pd.kind()
            || (what == vyxl_query_convolution_d
                    && pd.kind() == vyxl_deconvolution)) {
        // The kinds without a propagation kind are also those without an operation descriptor, so
        // one test serves for both.
        if (!pd.kind_has_prop()) return vyxl_unimplemented;
        *static_cast<const void **>(result) = &pd.op_desc();
        return vyxl_success;
    }
    // The descriptor query of another kind is known but does not apply, hence unimplemented; a
    // number outside the known ranges is an invalid argument.
    if (what > vyxl_query_some_d && what < vyxl_query_some_md)
        return vyxl_unimplemented;
    return vyxl_invalid_arguments;
}

VYXL_API const vyxl_memory_desc_t *vyxl_primitive_desc_query_md(
        const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what,
        int index) {
    // Null is returned for a null handle; a descriptor that does not exist comes back as the zero
    // descriptor, so callers should look at ndims.
    if (primitive_desc == nullptr) return nullptr;
    const pd_t &pd = *primitive_desc->pd;
    if (what == vyxl_query_exec_arg_md) return pd.arg_md(index);
    return pd.query_md(what, index);
}

VYXL_API int vyxl_primitive_desc_query_s32(
        const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what,
        int index) {
    (void)index;
    if (primitive_desc == nullptr) return 0;
    if (what == vyxl_query_num_of_inputs_s32)
        return primitive_desc->pd->n_inputs();
    if (what == vyxl_query_num_of_outputs_s32)
        return primitive_desc->pd->n_outputs();
    // An unsupported query gives 0 as well, which cannot be told apart from a count of zero.
    return 0;
}

// ---------------------------------------------- reorder, sum and concat
VYXL_API vyxl_status_t vyxl_reorder_primitive_desc_create(
        vyxl_primitive_desc_t *reorder_pd, const md_t *src_md,
        vyxl_engine_t src_engine, const md_t *dst_md, vyxl_engine_t dst_engine,
        const_vyxl_primitive_attr_t attr) {
    if (reorder_pd == nullptr || src_md == nullptr || dst_md == nullptr
            || !engine_ok(src_engine) || !engine_ok(dst_engine))
        return vyxl_invalid_arguments;
    read_isa_limit();
    const attr_t a = attr ? attr->attr : attr_t();
    // Canonical copies are passed on, so the caller's descriptors stay as they are.
    const md_t src = md_canonical(*src_md), dst = md_canonical(*dst_md);
    for (reorder_pd_create_f create : reorder_impl_list()) {
        pd_t *pd = nullptr;
        // One engine is enough for the implementation, as engine_ok lets through only the CPU
        // engine with index 0 on either side.
        status_t st = guarded([&] { return create(&pd, src, dst, a, *src_engine); });
        if (st == vyxl_success && pd) {
            *reorder_pd = wrap(pd, *src_engine);
            return *reorder_pd ? vyxl_success : vyxl_out_of_memory;
        }
        delete pd;
        if (st != vyxl_unimplemented && st != vyxl_success) return st;
    }
    return vyxl_unimplemented;
}

VYXL_API vyxl_status_t vyxl_sum_primitive_desc_create(
        vyxl_primitive_desc_t *sum_pd, const md_t *dst_md, int n,
        const float *scales, const md_t *src_mds,
        const_vyxl_primitive_attr_t attr, vyxl_engine_t engine) {
    if (sum_pd == nullptr || n <= 0 || scales == nullptr || src_mds == nullptr
            || !engine_ok(engine))
        return vyxl_invalid_arguments;
    // Copied so that the descriptors can be made canonical without writing to the caller's array.
    std::vector<md_t> srcs(src_mds, src_mds + n);
    for (md_t &md : srcs)
        md = md_canonical(md);
    // Shapes are compared and a destination may be laid out below, which needs known dimensions.
    // The request is well formed, so the answer is unimplemented and not invalid.
    if (any_runtime(n, srcs.data()) || (dst_md && md_has_runtime(*dst_md)))
        return vyxl_unimplemented;
    const md_t &first = srcs[0];
    if (first.ndims <= 0 || first.ndims > VYXL_MAX_NDIMS)
        return vyxl_invalid_arguments;
    // Addition is element by element, so all shapes must agree with the first. Data types are not
    // compared here and are left to the implementations.
    for (const md_t &md : srcs)
        if (md.ndims != first.ndims
                || std::memcmp(md.dims, first.dims, sizeof(md.dims)) != 0)
            return vyxl_invalid_arguments;
    md_t dst = zero_md();
    // A destination with a settled layout must have the sources' shape. A null, "any" or
    // zero-dimensional one leaves the layout to choose_dst, which still reads its data type.
    if (dst_md && !md_is_any(*dst_md) && dst_md->ndims > 0) {
        if (dst_md->ndims != first.ndims
                || std::memcmp(dst_md->dims, first.dims, sizeof(first.dims))
                        != 0)
            return vyxl_invalid_arguments;
        dst = md_canonical(*dst_md);
    } else {
        VYXL_CHECK(choose_dst(dst, dst_md, n, srcs.data(), first.dims));
    }
    read_isa_limit();
    const attr_t a = attr ? attr->attr : attr_t();
    for (sum_pd_create_f create : sum_impl_list()) {
        pd_t *pd = nullptr;
        status_t st = guarded(
                [&] { return create(&pd, dst, n, scales, srcs.data(), a, *engine); });
        if (st == vyxl_success && pd) {
            *sum_pd = wrap(pd, *engine);
            return *sum_pd ? vyxl_success : vyxl_out_of_memory;
        }
        delete pd;
        if (st != vyxl_unimplemented && st != vyxl_success) return st;
    }
    return vyxl_unimplemented;
}

VYXL_API vyxl_status_t vyxl_concat_primitive_desc_create(
        vyxl_primitive_desc_t *concat_pd, const md_t *dst_md, int n, int axis,
        const md_t *src_mds, const_vyxl_primitive_attr_t attr,
        vyxl_engine_t engine) {
    if (concat_pd == nullptr || n <= 0 || src_mds == nullptr
            || !engine_ok(engine))
        return vyxl_invalid_arguments;
    std::vector<md_t> srcs(src_mds, src_mds + n);
    for (md_t &md : srcs)
        md = md_canonical(md);
    if (any_runtime(n, srcs.data()) || (dst_md && md_has_runtime(*dst_md)))
        return vyxl_unimplemented;
    const md_t &first = srcs[0];
    const int nd = first.ndims;
    // The axis is checked before it is used as an index into dims below.
    if (nd <= 0 || nd > VYXL_MAX_NDIMS || axis < 0 || axis >= nd)
        return vyxl_invalid_arguments;
    dim_t dims[VYXL_MAX_NDIMS] = {};
    std::memcpy(dims, first.dims, sizeof(dims));
    // Reset because the loop adds every source, the first included. Shapes {2, 3, 4} and {2, 5, 4}
    // joined on axis 1 give {2, 8, 4}; without the reset the axis would come to 11.
    dims[axis] = 0;
    for (const md_t &md : srcs) {
        // Unlike a sum, a concat requires one data type for all sources.
        if (md.ndims != nd || md.data_type != first.data_type)
            return vyxl_invalid_arguments;
        for (int d = 0; d < nd; ++d)
            if (d != axis && md.dims[d] != first.dims[d])
                return vyxl_invalid_arguments;
        dims[axis] += md.dims[axis];
    }
    md_t dst = zero_md();
    if (dst_md && !md_is_any(*dst_md) && dst_md->ndims > 0) {
        // A caller's own destination must have exactly the joined shape, including the total along
        // the axis.
        if (dst_md->ndims != nd
                || std::memcmp(dst_md->dims, dims, sizeof(dims)) != 0)
            return vyxl_invalid_arguments;
        dst = md_canonical(*dst_md);
    } else {
        VYXL_CHECK(choose_dst(dst, dst_md, n, srcs.data(), dims));
    }
    read_isa_limit();
    const attr_t a = attr ? attr->attr : attr_t();
    for (concat_pd_create_f create : concat_impl_list()) {
        pd_t *pd = nullptr;
        status_t st = guarded(
                [&] { return create(&pd, dst, n, axis, srcs.data(), a, *engine); });
        if (st == vyxl_success && pd) {
            *concat_pd = wrap(pd, *engine);
            return *concat_pd ? vyxl_success : vyxl_out_of_memory;
        }
        delete pd;
        if (st != vyxl_unimplemented && st != vyxl_success) return st;
    }
    return vyxl_unimplemented;
}

// ------------------------------------------------------------ primitives
VYXL_API vyxl_status_t vyxl_primitive_create(
        vyxl_primitive_t *primitive, const_vyxl_primitive_desc_t pd) {
    if (primitive == nullptr || pd == nullptr) return vyxl_invalid_arguments;
    const std::string key = pd->pd->key();
    std::shared_ptr<primitive_t> impl = primitive_cache_get(key);
    if (!impl) {
        // Creation runs without the cache's lock, so two threads that miss on the same key may
        // both build a primitive.
        VYXL_CHECK(guarded([&] { return pd->pd->create_primitive(impl); }));
        if (!impl) return vyxl_out_of_memory;
        // The entry that is already in the cache wins, so the slower of two such threads drops its
        // own primitive and shares the other's. With a capacity of 0 the new primitive comes
        // straight back.
        impl = primitive_cache_put(key, std::move(impl));
    }
    auto *p = new (std::nothrow) vyxl_primitive();
    // The implementation remains in the cache even when the handle cannot be allocated, so a later
    // attempt may find it there.
    if (p == nullptr) return vyxl_out_of_memory;
    p->impl = std::move(impl);
    // The handle gets its own clone, so the descriptor it was made from may be destroyed.
    p->pd.pd.reset(pd->pd->clone());
    p->pd.engine = pd->engine;
    p->pd.attr = pd->attr;
    *primitive = p;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_execute(const_vyxl_primitive_t primitive,
        vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args) {
    if (primitive == nullptr || stream == nullptr || nargs < 0
            || (nargs > 0 && args == nullptr))
        return vyxl_invalid_arguments;
    std::map<int, vyxl_memory *> memories;
    // An entry with a null memory is skipped and so counts as not given. If an argument number is
    // repeated, the last memory given for it is used.
    for (int i = 0; i < nargs; ++i)
        if (args[i].memory) memories[args[i].arg] = args[i].memory;

    // Taken from the shared implementation, as this pd is the one its execution works with.
    const pd_t &pd = *primitive->impl->pd();
    // Every argument the primitive reads or writes must come with data,
    // unless it holds no element at all.
    for (const auto &a : pd.args()) {
        const md_t &md = a.second.first;
        // The scratchpad has its own check below, which also looks at its size.
        if (a.first == VYXL_ARG_SCRATCHPAD || md.ndims == 0
                || pd.arg_usage(a.first) == arg_usage_t::unused)
            continue;
        // Dimensions {0, 3} hold no element, so such an argument may be left out or have a null
        // handle.
        bool empty = false;
        for (int d = 0; d < md.ndims; ++d)
            empty = empty || md.dims[d] == 0;
        if (empty) continue;
        auto it = memories.find(a.first);
        if (it == memories.end() || it->second->handle == nullptr)
            return vyxl_invalid_arguments;
    }

    void *scratchpad = nullptr;
    bool owns_scratchpad = false;
    size_t scratch_got = 0;
    const size_t scratch_bytes = pd.scratchpad_size();
    if (scratch_bytes > 0) {
        if (pd.attr().scratchpad_mode == vyxl_scratchpad_mode_user) {
            // The primitive writes all of it: a smaller one is refused.
            auto it = memories.find(VYXL_ARG_SCRATCHPAD);
            // Checked against the size of the memory's own descriptor: with 4096 bytes needed, a
            // memory described as 1024 is refused although its handle is set.
            if (it == memories.end() || it->second->handle == nullptr
                    || md_size(it->second->md) < scratch_bytes)
                return vyxl_invalid_arguments;
            scratchpad = it->second->handle;
        } else {
            scratchpad = scratch_reuse.take(scratch_bytes, scratch_got);
            if (scratchpad == nullptr) return vyxl_out_of_memory;
            // Marks the block as one to give back. A user's scratchpad must not go that way, as
            // scratch_reuse would keep it and later free it.
            owns_scratchpad = true;
        }
    }
    // The map is moved into the context and must not be read after this line, so all lookups come
    // before it.
    exec_ctx_t ctx(stream, std::move(memories));
    ctx.set_scratchpad(scratchpad);
    // An exception becomes a status here, so control still reaches the line that gives the
    // scratchpad back.
    status_t status = guarded([&] { return primitive->impl->execute(ctx); });
    // Passes the block's real size, not the bytes asked for: a block of 4096 taken for 1000 would
    // otherwise be recorded as 1000 and be too small for the next larger request.
    if (owns_scratchpad) scratch_reuse.give(scratchpad, scratch_got);
    return status;
}

VYXL_API vyxl_status_t vyxl_primitive_get_primitive_desc(
        const_vyxl_primitive_t primitive,
        const_vyxl_primitive_desc_t *primitive_desc) {
    // The descriptor handed out is a member of the primitive: it lives as long as the primitive
    // does, and the caller must not destroy it.
    if (primitive == nullptr || primitive_desc == nullptr)
        return vyxl_invalid_arguments;
    *primitive_desc = &primitive->pd;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_destroy(vyxl_primitive_t primitive) {
    // Drops one share of the implementation, which lives on while the cache or another handle
    // still holds it.
    delete primitive;
    return vyxl_success;
}

} // extern "C"
