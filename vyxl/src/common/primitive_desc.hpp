// The primitive-descriptor and primitive framework every implementation
// plugs into. A pd_t is one implementation chosen for a request, with the
// memory descriptors it settled ("any" resolved), its attributes and its
// scratchpad size. A primitive_t is what executes; it keeps its own copy of
// its pd, so it outlives the handle it was made from.
#ifndef VYXL_LIB_PRIMITIVE_DESC_HPP
#define VYXL_LIB_PRIMITIVE_DESC_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attr.hpp"
#include "memory_desc.hpp"
#include "objects.hpp"

namespace vyxl {
namespace lib {

// A copy of an operation descriptor of any kind.
struct op_desc_t {
    union {
        struct {
            int32_t primitive_kind, prop_kind, alg_kind;
        } common;
        vyxl_convolution_desc_t conv; // convolution and deconvolution
        vyxl_shuffle_desc_t shuffle;
        vyxl_eltwise_desc_t eltwise;
        vyxl_softmax_desc_t softmax; // softmax and logsoftmax
        vyxl_pooling_desc_t pool;
        vyxl_lrn_desc_t lrn;
        vyxl_batch_normalization_desc_t bnorm;
        vyxl_layer_normalization_desc_t lnorm;
        vyxl_inner_product_desc_t ip;
        vyxl_rnn_desc_t rnn;
        vyxl_binary_desc_t binary;
        vyxl_matmul_desc_t matmul;
        vyxl_resampling_desc_t resampling;
    };
    op_desc_t() { std::memset(static_cast<void *>(this), 0, sizeof(*this)); }
    int kind() const { return common.primitive_kind; }
};

// Size in bytes of the record of a primitive kind (0 for kinds without an
// operation descriptor: reorder, sum, concat).
size_t op_desc_size(int primitive_kind);
// Copies the record at `od` (which starts with its primitive kind) into
// out; 2 for an unknown kind.
status_t op_desc_copy(op_desc_t &out, const void *od);

enum class arg_usage_t { unused, input, output };

class primitive_t;

class pd_t {
public:
    virtual ~pd_t() = default;

    virtual pd_t *clone() const = 0;
    virtual const char *name() const = 0;
    virtual status_t create_primitive(std::shared_ptr<primitive_t> &p) const = 0;

    int kind() const { return kind_; }
    // 0 for kinds without one (reorder, sum, concat: query 11 answers 3).
    int prop_kind() const { return kind_has_prop() ? op_desc_.common.prop_kind : 0; }
    bool kind_has_prop() const;
    const op_desc_t &op_desc() const { return op_desc_; }
    const attr_t &attr() const { return attr_; }
    const vyxl_engine &engine() const { return engine_; }
    void set_engine(const vyxl_engine &e) { engine_ = e; }

    // Descriptor of an execution argument; the zero descriptor when the
    // primitive does not take it (never null).
    const md_t *arg_md(int arg) const;
    virtual arg_usage_t arg_usage(int arg) const;
    // Every registered argument with its descriptor and usage.
    const std::map<int, std::pair<md_t, arg_usage_t>> &args() const {
        return args_;
    }
    // Kind queries 129..136 with an index.
    virtual const md_t *query_md(int what, int index) const;

    int n_inputs() const;
    int n_outputs() const;

    // Scratchpad bytes the primitive needs per execution.
    size_t scratchpad_size() const { return scratchpad_size_; }
    // Bytes of memory the library holds for the primitive (query 6): the
    // scratchpad it allocates for each execution in library mode.
    virtual int64_t memory_consumption() const {
        return attr_.scratchpad_mode == vyxl_scratchpad_mode_user
                ? 0
                : (int64_t)scratchpad_size_;
    }

    // Canonical text that identifies the primitive for the cache.
    std::string key() const;

protected:
    pd_t(int kind, const op_desc_t *od, const attr_t *attr,
            const vyxl_engine &engine);

    // Registers an argument with its settled descriptor.
    void add_arg(int arg, const md_t &md, arg_usage_t usage);
    // Registers the second source of every binary entry of the post-ops.
    void add_binary_post_op_args();
    // Sets the scratchpad size; in user mode the pd reports it as a
    // 1-D u8 descriptor under argument 80.
    void set_scratchpad_size(size_t bytes);
    // Extra content of the key for what the op descriptor does not hold
    // (sum scales, concat axis, ...).
    virtual std::string extra_key() const { return std::string(); }

    int kind_;
    op_desc_t op_desc_;
    attr_t attr_;
    vyxl_engine engine_;
    std::map<int, std::pair<md_t, arg_usage_t>> args_;
    size_t scratchpad_size_ = 0;
};

// What an execution sees: the stream, the argument memories and the
// scratchpad. Data is addressed through the pd's descriptors over the
// memories' current handles; a memory's own descriptor is only read to
// resolve run-time dimensions.
class exec_ctx_t {
public:
    exec_ctx_t(vyxl_stream *stream, std::map<int, vyxl_memory *> args)
        : stream_(stream), args_(std::move(args)) {}

    vyxl_stream *stream() const { return stream_; }
    vyxl_memory *memory(int arg) const;
    void *data(int arg) const; // null when not given
    template <typename T>
    T *data_as(int arg) const { return static_cast<T *>(data(arg)); }
    // The memory's own descriptor, or null when not given.
    const md_t *memory_md(int arg) const;
    // Elements of the memory given for arg; 0 when none is given.
    dim_t memory_nelems(int arg) const;

    void *scratchpad() const { return scratchpad_; }
    void set_scratchpad(void *p) { scratchpad_ = p; }

private:
    vyxl_stream *stream_;
    std::map<int, vyxl_memory *> args_;
    void *scratchpad_ = nullptr;
};

// The attribute's output scales and the zero points of argument arg for
// one execution: the static values, or those of the run-time memories
// (argument 513, and 4096 | arg); 2 when a run-time memory is missing or
// empty. Left empty when the attribute keeps them default.
status_t exec_output_scales(
        const attr_t &attr, const exec_ctx_t &ctx, std::vector<float> &out);
status_t exec_zero_points(const attr_t &attr, const exec_ctx_t &ctx,
        int arg, std::vector<int32_t> &out);

class primitive_t {
public:
    explicit primitive_t(const pd_t &pd) : pd_(pd.clone()) {}
    virtual ~primitive_t() = default;
    const pd_t *pd() const { return pd_.get(); }
    virtual status_t execute(const exec_ctx_t &ctx) const = 0;

private:
    std::unique_ptr<pd_t> pd_;
};

// Implementation lists. Each implementation offers a create function that
// gives 0 and a new pd, or 3 when it does not serve the request (2 only for
// malformed requests). Lists are ordered fastest first, generic last. The
// *_create_t are the functions' types (cpu_impls.hpp declares each create
// function with them), the *_create_f the list entries.
using pd_create_t = status_t(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
using pd_create_f = pd_create_t *;
const std::vector<pd_create_f> &impl_list(int primitive_kind);

using reorder_pd_create_t = status_t(pd_t **pd, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine);
using reorder_pd_create_f = reorder_pd_create_t *;
const std::vector<reorder_pd_create_f> &reorder_impl_list();

// dst_md is the library's choice already when the caller passed none.
using sum_pd_create_t = status_t(pd_t **pd, const md_t &dst_md, int n,
        const float *scales, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine);
using sum_pd_create_f = sum_pd_create_t *;
const std::vector<sum_pd_create_f> &sum_impl_list();

using concat_pd_create_t = status_t(pd_t **pd, const md_t &dst_md, int n,
        int axis, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine);
using concat_pd_create_f = concat_pd_create_t *;
const std::vector<concat_pd_create_f> &concat_impl_list();

} // namespace lib
} // namespace vyxl

// Flat handles.
struct vyxl_primitive_desc {
    std::unique_ptr<vyxl::lib::pd_t> pd;
    vyxl_engine engine; // what query 1 reports
    vyxl_primitive_attr attr; // what vyxl_primitive_desc_get_attr reports
};

struct vyxl_primitive {
    std::shared_ptr<vyxl::lib::primitive_t> impl; // shared with the cache
    vyxl_primitive_desc pd; // the primitive's own copy
};

#endif
