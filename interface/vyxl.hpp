// Class wrappers over the library's flat interface: every failing flat call
// becomes a thrown vyxl::error carrying the call's status and a fixed text,
// and every library object is held by shared ownership.
#ifndef VYXL_HPP
#define VYXL_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vyxl.h"
#include "vyxl_threadpool_iface.hpp"

namespace vyxl {

// ------------------------------------------------------------------ errors

struct error : public std::exception {
    // The flat status is kept beside the text, so a caller can tell vyxl_unimplemented from
    // vyxl_out_of_memory without comparing strings.
    vyxl_status_t status;
    // The pointer is stored without copying the text, so the text has to outlive the exception.
    // The throwing code in this header passes string literals, which last for the whole program; a
    // buffer built on the stack would dangle once the throw unwinds it.
    const char *message;

    error(vyxl_status_t status, const char *message)
        : status(status), message(message) {}

    const char *what() const noexcept override { return message; }

    // Throws when a flat call did not succeed.
    static void wrap_c_api(vyxl_status_t status, const char *message) {
        // Every status other than vyxl_success throws, including vyxl_iterator_ends and
        // vyxl_unimplemented. Code for which one of those is an ordinary answer has to test the
        // status itself before coming here, as primitive_desc::next_impl does.
        if (status != vyxl_success) throw error(status, message);
    }
};

namespace detail {

// Reached from handle::get on an empty handle. It uses the same exception type as a refused flat
// call, so one catch of vyxl::error covers both cases.
[[noreturn]] inline void throw_not_initialized() {
    throw error(vyxl_invalid_arguments, "object is not initialized");
}

// Thrown by the list checks before the library is called, so a list of the wrong length never
// reaches a flat function as a truncated or zero-filled array.
[[noreturn]] inline void throw_invalid_dims() {
    throw error(vyxl_invalid_arguments, "dimensions are invalid");
}

// An argument that takes either the flat constant or the wrapper
// enumerator of the same value.
template <typename flat_t, typename wrapper_t>
struct flat_arg {
    flat_t value;
    // Neither constructor is explicit, so a parameter of this type accepts both spellings at the
    // call site. The tutorial passes the flat vyxl_nhwc where a format_tag_arg is expected, and
    // algorithm::eltwise_relu where an algorithm_arg is.
    constexpr flat_arg(flat_t v) : value(v) {}
    // The cast is only correct while each wrapper enumerator is defined from its flat constant. An
    // enumerator given a number of its own would reach the library as a different constant, with
    // no diagnostic.
    constexpr flat_arg(wrapper_t v) : value(static_cast<flat_t>(v)) {}
};

} // namespace detail

// ------------------------------------------------------------ enumerations

enum class status {
    // The values are taken from the flat constants, so a cast in either direction keeps its
    // meaning. The status field of vyxl::error is the flat type, so comparing it with these
    // enumerators needs such a cast.
    success = vyxl_success,
    out_of_memory = vyxl_out_of_memory,
    invalid_arguments = vyxl_invalid_arguments,
    unimplemented = vyxl_unimplemented,
    iterator_ends = vyxl_iterator_ends,
};

enum class cpu_isa {
    all = vyxl_cpu_isa_all,
    sse41 = vyxl_cpu_isa_sse41,
    avx = vyxl_cpu_isa_avx,
    avx2 = vyxl_cpu_isa_avx2,
    avx512_mic = vyxl_cpu_isa_avx512_mic,
    avx512_mic_4ops = vyxl_cpu_isa_avx512_mic_4ops,
    avx512_core = vyxl_cpu_isa_avx512_core,
    avx512_core_vnni = vyxl_cpu_isa_avx512_core_vnni,
    avx512_core_bf16 = vyxl_cpu_isa_avx512_core_bf16,
    avx512_core_amx = vyxl_cpu_isa_avx512_core_amx,
};

// In the checking constructor of primitive_desc_base the undef value has a second role: given as
// the first expected kind, it accepts a descriptor that has no propagation kind to report, as
// reorder needs.
enum class prop_kind {
    undef = vyxl_prop_kind_undef,
    forward_training = vyxl_forward_training,
    forward_inference = vyxl_forward_inference,
    forward_scoring = vyxl_forward_scoring,
    forward = vyxl_forward,
    backward = vyxl_backward,
    backward_data = vyxl_backward_data,
    backward_weights = vyxl_backward_weights,
    backward_bias = vyxl_backward_bias,
};

// One enumeration serves all operation families. The wrappers do not check that an algorithm fits
// the operation it is given to; they pass the value on, and a status other than success from the
// library's descriptor call becomes the exception.
enum class algorithm {
    undef = vyxl_alg_kind_undef,
    convolution_direct = vyxl_convolution_direct,
    convolution_winograd = vyxl_convolution_winograd,
    convolution_auto = vyxl_convolution_auto,
    deconvolution_direct = vyxl_deconvolution_direct,
    deconvolution_winograd = vyxl_deconvolution_winograd,
    eltwise_relu = vyxl_eltwise_relu,
    eltwise_tanh = vyxl_eltwise_tanh,
    eltwise_elu = vyxl_eltwise_elu,
    eltwise_square = vyxl_eltwise_square,
    eltwise_abs = vyxl_eltwise_abs,
    eltwise_sqrt = vyxl_eltwise_sqrt,
    eltwise_linear = vyxl_eltwise_linear,
    eltwise_bounded_relu = vyxl_eltwise_bounded_relu,
    eltwise_soft_relu = vyxl_eltwise_soft_relu,
    eltwise_logistic = vyxl_eltwise_logistic,
    eltwise_exp = vyxl_eltwise_exp,
    eltwise_gelu_tanh = vyxl_eltwise_gelu_tanh,
    eltwise_gelu = vyxl_eltwise_gelu,
    eltwise_swish = vyxl_eltwise_swish,
    eltwise_log = vyxl_eltwise_log,
    eltwise_clip = vyxl_eltwise_clip,
    eltwise_pow = vyxl_eltwise_pow,
    eltwise_gelu_erf = vyxl_eltwise_gelu_erf,
    eltwise_round = vyxl_eltwise_round,
    eltwise_relu_use_dst_for_bwd = vyxl_eltwise_relu_use_dst_for_bwd,
    eltwise_tanh_use_dst_for_bwd = vyxl_eltwise_tanh_use_dst_for_bwd,
    eltwise_elu_use_dst_for_bwd = vyxl_eltwise_elu_use_dst_for_bwd,
    eltwise_sqrt_use_dst_for_bwd = vyxl_eltwise_sqrt_use_dst_for_bwd,
    eltwise_logistic_use_dst_for_bwd = vyxl_eltwise_logistic_use_dst_for_bwd,
    eltwise_exp_use_dst_for_bwd = vyxl_eltwise_exp_use_dst_for_bwd,
    pooling_max = vyxl_pooling_max,
    pooling_avg_include_padding = vyxl_pooling_avg_include_padding,
    pooling_avg_exclude_padding = vyxl_pooling_avg_exclude_padding,
    pooling_avg = vyxl_pooling_avg,
    lrn_across_channels = vyxl_lrn_across_channels,
    lrn_within_channel = vyxl_lrn_within_channel,
    vanilla_rnn = vyxl_vanilla_rnn,
    vanilla_lstm = vyxl_vanilla_lstm,
    vanilla_gru = vyxl_vanilla_gru,
    lbr_gru = vyxl_lbr_gru,
    binary_add = vyxl_binary_add,
    binary_mul = vyxl_binary_mul,
    binary_max = vyxl_binary_max,
    binary_min = vyxl_binary_min,
    resampling_nearest = vyxl_resampling_nearest,
    resampling_linear = vyxl_resampling_linear,
};

enum class rnn_direction {
    unidirectional_left2right = vyxl_unidirectional_left2right,
    unidirectional_right2left = vyxl_unidirectional_right2left,
    bidirectional_concat = vyxl_bidirectional_concat,
    bidirectional_sum = vyxl_bidirectional_sum,
    unidirectional = vyxl_unidirectional,
};

// The type of the answer depends on the enumerator. query_md sends its value to the flat call that
// returns memory descriptors, while engine::query has an engine handle written to its result, so
// it needs an enumerator that names an engine, such as scratchpad_engine.
enum class query {
    undef = vyxl_query_undef,
    engine = vyxl_query_engine,
    primitive_kind = vyxl_query_primitive_kind,
    num_of_inputs_s32 = vyxl_query_num_of_inputs_s32,
    num_of_outputs_s32 = vyxl_query_num_of_outputs_s32,
    time_estimate_f64 = vyxl_query_time_estimate_f64,
    memory_consumption_s64 = vyxl_query_memory_consumption_s64,
    scratchpad_engine = vyxl_query_scratchpad_engine,
    impl_info_str = vyxl_query_impl_info_str,
    reorder_src_engine = vyxl_query_reorder_src_engine,
    reorder_dst_engine = vyxl_query_reorder_dst_engine,
    prop_kind = vyxl_query_prop_kind,
    op_d = vyxl_query_op_d,
    convolution_d = vyxl_query_convolution_d,
    deconvolution_d = vyxl_query_deconvolution_d,
    shuffle_d = vyxl_query_shuffle_d,
    eltwise_d = vyxl_query_eltwise_d,
    softmax_d = vyxl_query_softmax_d,
    pooling_d = vyxl_query_pooling_d,
    lrn_d = vyxl_query_lrn_d,
    batch_normalization_d = vyxl_query_batch_normalization_d,
    layer_normalization_d = vyxl_query_layer_normalization_d,
    inner_product_d = vyxl_query_inner_product_d,
    rnn_d = vyxl_query_rnn_d,
    binary_d = vyxl_query_binary_d,
    logsoftmax_d = vyxl_query_logsoftmax_d,
    matmul_d = vyxl_query_matmul_d,
    resampling_d = vyxl_query_resampling_d,
    src_md = vyxl_query_src_md,
    diff_src_md = vyxl_query_diff_src_md,
    weights_md = vyxl_query_weights_md,
    diff_weights_md = vyxl_query_diff_weights_md,
    dst_md = vyxl_query_dst_md,
    diff_dst_md = vyxl_query_diff_dst_md,
    workspace_md = vyxl_query_workspace_md,
    scratchpad_md = vyxl_query_scratchpad_md,
    exec_arg_md = vyxl_query_exec_arg_md,
};

using prop_kind_arg = detail::flat_arg<vyxl_prop_kind_t, prop_kind>;
using algorithm_arg = detail::flat_arg<vyxl_alg_kind_t, algorithm>;
using rnn_direction_arg = detail::flat_arg<vyxl_rnn_direction_t, rnn_direction>;
using query_arg = detail::flat_arg<vyxl_query_t, query>;

// ------------------------------------------------------------------ handles

template <typename T>
struct handle_traits {};

// Each specialization ties a flat handle type to the call that destroys it. The primary template
// is empty, so owning a handle type that lacks a specialization fails to compile instead of
// leaking objects at run time. A new library object therefore needs its entry here first.
template <>
struct handle_traits<vyxl_engine_t> {
    static vyxl_status_t destructor(vyxl_engine_t p) {
        return vyxl_engine_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_memory_t> {
    static vyxl_status_t destructor(vyxl_memory_t p) {
        return vyxl_memory_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_primitive_attr_t> {
    static vyxl_status_t destructor(vyxl_primitive_attr_t p) {
        return vyxl_primitive_attr_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_primitive_desc_t> {
    static vyxl_status_t destructor(vyxl_primitive_desc_t p) {
        return vyxl_primitive_desc_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_primitive_t> {
    static vyxl_status_t destructor(vyxl_primitive_t p) {
        return vyxl_primitive_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_stream_t> {
    static vyxl_status_t destructor(vyxl_stream_t p) {
        return vyxl_stream_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_primitive_desc_iterator_t> {
    static vyxl_status_t destructor(vyxl_primitive_desc_iterator_t p) {
        return vyxl_primitive_desc_iterator_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_stream_attr_t> {
    static vyxl_status_t destructor(vyxl_stream_attr_t p) {
        return vyxl_stream_attr_destroy(p);
    }
};

template <>
struct handle_traits<vyxl_post_ops_t> {
    static vyxl_status_t destructor(vyxl_post_ops_t p) {
        return vyxl_post_ops_destroy(p);
    }
};

// Shared ownership of one library object. An owning handle destroys the
// object with its last copy; a weak handle never destroys it.
template <typename T, typename traits = handle_traits<T>>
class handle {
public:
    // An empty handle is a valid state to copy, compare and destroy; get() without allow_empty
    // throws on it.
    handle() = default;

    // Ownership is taken unless weak is set, so a pointer that something else also destroys must
    // be passed with weak = true, or it is destroyed twice. The constructor is explicit so that a
    // raw pointer does not turn into an owner through a silent conversion.
    explicit handle(T t, bool weak = false) { reset(t, weak); }

    // A null object leaves the handle empty. When making the owner throws,
    // std::shared_ptr runs the deleter on the object, so a fresh owned
    // object is destroyed and a weak one is left alone.
    void reset(T t, bool weak = false) {
        // A std::shared_ptr built with a deleter runs that deleter even when the stored pointer is
        // null. The plain reset() for null stores no deleter, so the library's destroy call is not
        // made for an empty handle.
        if (t == nullptr)
            data_.reset();
        else
            data_.reset(t, weak ? &dummy_destructor : &traits::destructor);
    }

    // This is the gate between wrapper and flat interface. By default an empty handle throws here,
    // before the library sees a null; callers for which null is a meaningful argument, such as an
    // absent hint or absent stream attributes, pass true. The returned pointer is borrowed and is
    // valid only while some owner keeps the object alive.
    T get(bool allow_empty = false) const {
        T result = data_.get();
        if (!allow_empty && result == nullptr) detail::throw_not_initialized();
        return result;
    }

    // Unlike get() with its default argument, this conversion yields null for an empty handle and
    // does not throw.
    explicit operator T() const { return get(true); }
    explicit operator bool() const { return get(true) != nullptr; }

    // Identity is compared, not content: two handles are equal when they hold the same pointer.
    // Two empty handles are equal, and so are an owning and a weak handle to one object.
    bool operator==(const handle &other) const {
        return data_.get() == other.data_.get();
    }
    bool operator!=(const handle &other) const { return !(*this == other); }

protected:
    // It has the signature of the traits destructors, so both branches of the choice in reset have
    // one function pointer type and the weak case needs no separate storage.
    static vyxl_status_t dummy_destructor(T) { return vyxl_success; }

private:
    // T is itself a pointer type, hence the remove_pointer: the shared pointer is declared on the
    // pointee. Copies of a handle share one library object, so a change made through one copy is
    // visible through the others. The status returned by the deleter is discarded, so a failing
    // destroy call is not reported.
    std::shared_ptr<typename std::remove_pointer<T>::type> data_;
};

// Declared ahead because engine::query takes a reference to it while the full type itself depends
// on engine. The body of engine::query follows once primitive_desc_base is complete.
struct primitive_desc_base;

// ------------------------------------------------------------------ engine

struct engine : public handle<vyxl_engine_t> {
    using handle::handle;

    // The enumerators carry the flat values, which lets get_kind cast the library's answer
    // straight back.
    enum class kind {
        any = vyxl_any_engine,
        cpu = vyxl_cpu,
        gpu = vyxl_gpu,
    };
    using kind_arg = detail::flat_arg<vyxl_engine_kind_t, kind>;

    // The constructor taking a kind suppresses the implicit default constructor, and inheriting
    // the base constructors does not bring one in, so the empty state has to be restored
    // explicitly. The same holds for the other wrappers that declare it.
    engine() = default;

    // The index is not range-checked here; the status of the create call decides whether it is
    // accepted. The tutorial uses index 0. The new object comes under ownership only after the
    // status check, so a failed call leaves nothing to destroy.
    engine(kind_arg akind, size_t index) {
        vyxl_engine_t result = nullptr;
        error::wrap_c_api(vyxl_engine_create(&result, akind.value, index),
                "could not create an engine");
        reset(result);
    }

    // The count comes back directly, with no status, so this call has no error to turn into an
    // exception.
    static size_t get_count(kind_arg akind) {
        return vyxl_engine_get_count(akind.value);
    }

    // An empty engine throws in get() before the library is asked, so the initial vyxl_any_engine
    // is never returned for it.
    kind get_kind() const {
        vyxl_engine_kind_t result = vyxl_any_engine;
        error::wrap_c_api(vyxl_engine_get_kind(get(), &result),
                "could not get kind of an engine");
        return static_cast<kind>(result);
    }

    // The engine that the library reports for a primitive descriptor, as a
    // weak handle: the library keeps ownership of it.
    static engine query(const primitive_desc_base &pd, query_arg what);
};

// ------------------------------------------------------- stream attributes

struct stream_attr : public handle<vyxl_stream_attr_t> {
    using handle::handle;

    // Stays empty, with no library object behind it. That is what makes it usable as the default
    // argument of the stream constructor, where it means no attributes at all.
    stream_attr() = default;

    // Creation does not reject a kind, but the flat pool functions accept vyxl_cpu only.
    // Attributes made for a GPU engine can therefore be constructed, and then throw with
    // vyxl_invalid_arguments when a pool is set or read.
    explicit stream_attr(engine::kind_arg akind) {
        vyxl_stream_attr_t result = nullptr;
        error::wrap_c_api(vyxl_stream_attr_create(&result, akind.value),
                "could not create stream attributes");
        reset(result);
    }

    // The attributes do not own the pool.
    void set_threadpool(threadpool_iface *threadpool) {
        // Copies of this handle share one attribute object, so a pool set through one copy is seen
        // through all of them. Passing null removes the pool again.
        error::wrap_c_api(vyxl_stream_attr_set_threadpool(get(), threadpool),
                "could not set stream threadpool attribute");
    }

    // Returns null, without an error, while no pool has been set. The pointer is borrowed: the
    // caller must not delete it on the strength of having received it here.
    threadpool_iface *get_threadpool() const {
        threadpool_iface *result = nullptr;
        error::wrap_c_api(vyxl_stream_attr_get_threadpool(get(), &result),
                "could not set stream threadpool attribute");
        return result;
    }
};

// ------------------------------------------------------------------ stream

struct stream : public handle<vyxl_stream_t> {
    using handle::handle;

    // The underlying type is unsigned because the flat create call takes the flags as an unsigned
    // number.
    enum class flags : unsigned {
        in_order = vyxl_stream_in_order,
        out_of_order = vyxl_stream_out_of_order,
        default_flags = vyxl_stream_default_flags,
    };
    using flags_arg = detail::flat_arg<vyxl_stream_flags_t, flags>;

    // An empty stream may be assigned later. Until then wait() throws, while
    // memory::set_data_handle accepts it and passes null on.
    stream() = default;

    // Empty attributes reach the library as null.
    explicit stream(const engine &aengine,
            flags_arg aflags = flags::default_flags,
            const stream_attr &attr = stream_attr()) {
        vyxl_stream_t result = nullptr;
        // An empty engine throws from get(), whereas empty attributes are let through by
        // get(true). The asymmetry is deliberate in effect: a stream cannot exist without an
        // engine, but it can without attributes.
        error::wrap_c_api(vyxl_stream_create_v2(&result, aengine.get(),
                                  static_cast<unsigned>(aflags.value),
                                  attr.get(true)),
                "could not create a stream");
        reset(result);
    }

    // primitive::execute returns before the work is done, so results may be read only after this
    // call. The tutorial waits between executing the ReLU and reading its destination. Returning
    // the stream allows calls to be chained.
    stream &wait() {
        error::wrap_c_api(vyxl_stream_wait(get()), "could not wait on a stream");
        return *this;
    }
};

// ------------------------------------------------------------------ memory

namespace detail {

// A dims list copied into the library's fixed-size array, zero-filled
// beyond the list so that the library may read every slot.
struct flat_dims {
    // A C array can be neither returned nor passed by value, so it is wrapped in a struct. Used as
    // a temporary inside a call, the array lives until the end of that full expression, long
    // enough for the flat function to read it.
    vyxl_dims_t v;
    explicit flat_dims(const std::vector<vyxl_dim_t> &d) : v() {
        // Entries past VYXL_MAX_NDIMS would be dropped silently here. The constructors that use
        // this type therefore run check_count first, and any new caller has to do the same.
        const size_t n = d.size() < VYXL_MAX_NDIMS ? d.size() : VYXL_MAX_NDIMS;
        for (size_t i = 0; i < n; ++i)
            v[i] = d[i];
    }
};

// The lower bound may be negative, in which case any count up to VYXL_MAX_NDIMS passes.
inline void check_count(size_t count, int min_count) {
    // The count is converted to a signed type before the comparison. With min_count = -2, which
    // ndims = 0 produces in check_spatial_lists, an unsigned comparison would turn -2 into a huge
    // number and reject every list.
    if (count > VYXL_MAX_NDIMS || static_cast<long>(count) < min_count)
        throw_invalid_dims();
}

// Every spatial list of an operation descriptor holds between ndims - 2
// and VYXL_MAX_NDIMS entries.
inline void check_spatial_lists(const vyxl_memory_desc_t &first,
        std::initializer_list<const std::vector<vyxl_dim_t> *> lists) {
    // A four-dimensional tensor has ndims - 2 = 2 spatial dimensions, so strides of {1, 1} pass
    // and {1} throws. For ndims = 2 the bound is 0 and empty lists pass. A list longer than ndims
    // - 2 is accepted as well, up to the maximum.
    for (const auto *l : lists)
        check_count(l->size(), first.ndims - 2);
}

} // namespace detail

// Holds a library memory object, which joins a descriptor, an engine and a data buffer. Copying a
// memory copies the handle and not the data, so both copies refer to the same buffer.
struct memory : public handle<vyxl_memory_t> {
    using handle::handle;

    using dim = vyxl_dim_t;
    using dims = std::vector<dim>;

    // The enumerators equal the flat constants, so either spelling can be given to a descriptor
    // constructor through data_type_arg.
    enum class data_type {
        undef = vyxl_data_type_undef,
        f16 = vyxl_f16,
        bf16 = vyxl_bf16,
        f32 = vyxl_f32,
        s32 = vyxl_s32,
        s8 = vyxl_s8,
        u8 = vyxl_u8,
    };
    using data_type_arg = detail::flat_arg<vyxl_data_type_t, data_type>;

    enum class format_kind {
        undef = vyxl_format_kind_undef,
        any = vyxl_format_kind_any,
        blocked = vyxl_blocked,
    };

    // A tag is a short name for a set of strides. For the tutorial's dims {N, C, H, W} = {1, 3,
    // 13, 13} the tag nhwc gives the same descriptor as the strides {507, 1, 39, 3}: the channel
    // moves by 1, the width by 3, the height by 13 * 3 = 39 and the batch by 13 * 13 * 3 = 507.
    enum class format_tag {
            undef = vyxl_format_tag_undef,
            any = vyxl_format_tag_any,
            a = vyxl_a,
            ab = vyxl_ab,
            abc = vyxl_abc,
            abcd = vyxl_abcd,
            abcde = vyxl_abcde,
            abcdef = vyxl_abcdef,
            abdc = vyxl_abdc,
            abdec = vyxl_abdec,
            acb = vyxl_acb,
            acbde = vyxl_acbde,
            acbdef = vyxl_acbdef,
            acdb = vyxl_acdb,
            acdeb = vyxl_acdeb,
            ba = vyxl_ba,
            bac = vyxl_bac,
            bacd = vyxl_bacd,
            bca = vyxl_bca,
            bcda = vyxl_bcda,
            bcdea = vyxl_bcdea,
            cab = vyxl_cab,
            cba = vyxl_cba,
            cdba = vyxl_cdba,
            dcab = vyxl_dcab,
            cdeba = vyxl_cdeba,
            bacde = vyxl_bacde,
            acdefb = vyxl_acdefb,
            abdefc = vyxl_abdefc,
            ABc16a16b = vyxl_ABc16a16b,
            ABc4a4b = vyxl_ABc4a4b,
            ABc8a8b = vyxl_ABc8a8b,
            aBc16b = vyxl_aBc16b,
            Abc16a = vyxl_Abc16a,
            Abc4a = vyxl_Abc4a,
            Abc8a = vyxl_Abc8a,
            aBc4b = vyxl_aBc4b,
            ABc16b16a = vyxl_ABc16b16a,
            ABc8b8a = vyxl_ABc8b8a,
            ABc4b4a = vyxl_ABc4b4a,
            Acb16a = vyxl_Acb16a,
            Acb8a = vyxl_Acb8a,
            Acb4a = vyxl_Acb4a,
            aCBd16b16c = vyxl_aCBd16b16c,
            aCBd8b8c = vyxl_aCBd8b8c,
            aBc8b = vyxl_aBc8b,
            ABcd4a4b = vyxl_ABcd4a4b,
            ABcd16b16a = vyxl_ABcd16b16a,
            ABcd8b8a = vyxl_ABcd8b8a,
            ABcd4b4a = vyxl_ABcd4b4a,
            Abcd16a = vyxl_Abcd16a,
            ABcd16a16b = vyxl_ABcd16a16b,
            Abcd8a = vyxl_Abcd8a,
            Abcd4a = vyxl_Abcd4a,
            aBcd16b = vyxl_aBcd16b,
            Acdb16a = vyxl_Acdb16a,
            Acdb8a = vyxl_Acdb8a,
            Acdb4a = vyxl_Acdb4a,
            aBCd16b16c = vyxl_aBCd16b16c,
            aBCd8b8c = vyxl_aBCd8b8c,
            aBcd4b = vyxl_aBcd4b,
            aBCd4b4c = vyxl_aBCd4b4c,
            aBCd16c16b = vyxl_aBCd16c16b,
            aBCd8c8b = vyxl_aBCd8c8b,
            aBCd4c4b = vyxl_aBCd4c4b,
            aBCde16b16c = vyxl_aBCde16b16c,
            aBCde8b8c = vyxl_aBCde8b8c,
            aBCde4b4c = vyxl_aBCde4b4c,
            aBCde16c16b = vyxl_aBCde16c16b,
            aBCde8c8b = vyxl_aBCde8c8b,
            aBCde4c4b = vyxl_aBCde4c4b,
            aBcdef4b = vyxl_aBcdef4b,
            aBcdef8b = vyxl_aBcdef8b,
            aBCdef16b16c = vyxl_aBCdef16b16c,
            aBCdef8b8c = vyxl_aBCdef8b8c,
            aBCdef4b4c = vyxl_aBCdef4b4c,
            Acdeb16a = vyxl_Acdeb16a,
            aBcd8b = vyxl_aBcd8b,
            Acdeb8a = vyxl_Acdeb8a,
            Acdeb4a = vyxl_Acdeb4a,
            ABcde16b16a = vyxl_ABcde16b16a,
            ABcde8b8a = vyxl_ABcde8b8a,
            ABcde4b4a = vyxl_ABcde4b4a,
            Abcde8a = vyxl_Abcde8a,
            Abcde4a = vyxl_Abcde4a,
            aBdc16b = vyxl_aBdc16b,
            aBdc8b = vyxl_aBdc8b,
            aBdc4b = vyxl_aBdc4b,
            aBdec16b = vyxl_aBdec16b,
            ABcde16a16b = vyxl_ABcde16a16b,
            aBdec8b = vyxl_aBdec8b,
            aBdec4b = vyxl_aBdec4b,
            aBdefc16b = vyxl_aBdefc16b,
            aBdefc8b = vyxl_aBdefc8b,
            aBcde16b = vyxl_aBcde16b,
            Abcde16a = vyxl_Abcde16a,
            ABcde8a8b = vyxl_ABcde8a8b,
            aBdefc4b = vyxl_aBdefc4b,
            aCBde16b16c = vyxl_aCBde16b16c,
            aCBde8b8c = vyxl_aCBde8b8c,
            aCBdef16b16c = vyxl_aCBdef16b16c,
            aBcde4b = vyxl_aBcde4b,
            aCBdef8b8c = vyxl_aCBdef8b8c,
            BAc16a16b = vyxl_BAc16a16b,
            BAc8a8b = vyxl_BAc8a8b,
            BAcd16a16b = vyxl_BAcd16a16b,
            BAcd8a8b = vyxl_BAcd8a8b,
            BAcde16a16b = vyxl_BAcde16a16b,
            BAcde8a8b = vyxl_BAcde8a8b,
            aCBd4b4c = vyxl_aCBd4b4c,
            aCBde4b4c = vyxl_aCBde4b4c,
            aCBdef4b4c = vyxl_aCBdef4b4c,
            Abcdef16a = vyxl_Abcdef16a,
            Abcdef8a = vyxl_Abcdef8a,
            aBcde8b = vyxl_aBcde8b,
            Abcdef4a = vyxl_Abcdef4a,
            acbd = vyxl_acbd,
            aBcdef16b = vyxl_aBcdef16b,
            ABcde4a4b = vyxl_ABcde4a4b,
            ABcd8a8b = vyxl_ABcd8a8b,
            x = vyxl_x,
            nc = vyxl_nc,
            cn = vyxl_cn,
            tn = vyxl_tn,
            nt = vyxl_nt,
            ncw = vyxl_ncw,
            nwc = vyxl_nwc,
            nchw = vyxl_nchw,
            nhwc = vyxl_nhwc,
            chwn = vyxl_chwn,
            ncdhw = vyxl_ncdhw,
            ndhwc = vyxl_ndhwc,
            oi = vyxl_oi,
            io = vyxl_io,
            oiw = vyxl_oiw,
            owi = vyxl_owi,
            wio = vyxl_wio,
            iwo = vyxl_iwo,
            oihw = vyxl_oihw,
            hwio = vyxl_hwio,
            ohwi = vyxl_ohwi,
            ihwo = vyxl_ihwo,
            iohw = vyxl_iohw,
            oidhw = vyxl_oidhw,
            dhwio = vyxl_dhwio,
            odhwi = vyxl_odhwi,
            iodhw = vyxl_iodhw,
            goiw = vyxl_goiw,
            goihw = vyxl_goihw,
            goidhw = vyxl_goidhw,
            giohw = vyxl_giohw,
            tnc = vyxl_tnc,
            ntc = vyxl_ntc,
            ldnc = vyxl_ldnc,
            ldigo = vyxl_ldigo,
            ldgoi = vyxl_ldgoi,
            ldio = vyxl_ldio,
            ldoi = vyxl_ldoi,
            ldgo = vyxl_ldgo,
            nCw4c = vyxl_nCw4c,
            nCw8c = vyxl_nCw8c,
            nCw16c = vyxl_nCw16c,
            nChw4c = vyxl_nChw4c,
            nChw8c = vyxl_nChw8c,
            nChw16c = vyxl_nChw16c,
            nCdhw4c = vyxl_nCdhw4c,
            nCdhw8c = vyxl_nCdhw8c,
            nCdhw16c = vyxl_nCdhw16c,
            OIhw16i16o = vyxl_OIhw16i16o,
            OIhw16o16i = vyxl_OIhw16o16i,
            OIhw8i8o = vyxl_OIhw8i8o,
            OIhw8o8i = vyxl_OIhw8o8i,
            Ohwi16o = vyxl_Ohwi16o,
            Ohwi8o = vyxl_Ohwi8o,
            gOIhw16i16o = vyxl_gOIhw16i16o,
            gOIhw8i8o = vyxl_gOIhw8i8o,
    };
    using format_tag_arg = detail::flat_arg<vyxl_format_tag_t, format_tag>;

    struct desc {
        // The flat record is held by value and is public, because the operation descriptors pass
        // its address straight to the library. Copying a desc copies the whole record, so a desc
        // owns no library object and needs no destroy call.
        vyxl_memory_desc_t data;

        // All zero: the library reads it as an absent operand.
        desc() : data() {}

        // Not explicit, so a flat record converts to a desc wherever one is expected.
        desc(const vyxl_memory_desc_t &adata) : data(adata) {}

        // The length of adims becomes the number of dimensions, and its order is the logical order
        // of the tensor. The tag changes only how the elements are laid out: the tutorial lists N,
        // C, H, W although the data is stored channels last.
        desc(const dims &adims, data_type_arg adata_type,
                format_tag_arg aformat_tag)
            : data() {
            // The check has to come before the call, because flat_dims cuts a longer list while
            // the size passed beside it would still be the full one. The minimum of 0 lets an
            // empty list through, and the library's status then decides.
            detail::check_count(adims.size(), 0);
            error::wrap_c_api(
                    vyxl_memory_desc_init_by_tag(&data,
                            static_cast<int>(adims.size()),
                            detail::flat_dims(adims).v, adata_type.value,
                            aformat_tag.value),
                    "could not construct a memory descriptor using a format "
                    "tag");
        }

        // Empty strides describe the dense layout. With allow_empty a
        // refusal leaves the record as the library left it.
        desc(const dims &adims, data_type_arg adata_type, const dims &strides,
                bool allow_empty = false)
            : data() {
            // Dims are bounded first, since their count is the minimum required of the strides
            // below.
            detail::check_count(adims.size(), 0);
            if (!strides.empty())
                detail::check_count(
                        strides.size(), static_cast<int>(adims.size()));
            // A named object is used because the call takes its address through a conditional
            // expression; it stays alive past the call. The strides follow the order of the dims,
            // so {N, C, H, W} pairs with {stride_N, stride_C, stride_H, stride_W} whatever the
            // physical order is.
            const detail::flat_dims c_strides(strides);
            // The status is kept in a variable because allow_empty decides afterwards whether it
            // matters. The length checks above are not covered by allow_empty: a list of the wrong
            // length throws in either mode.
            const vyxl_status_t st = vyxl_memory_desc_init_by_strides(&data,
                    static_cast<int>(adims.size()), detail::flat_dims(adims).v,
                    adata_type.value, strides.empty() ? nullptr : c_strides.v);
            if (!allow_empty)
                error::wrap_c_api(st,
                        "could not construct a memory descriptor using "
                        "strides");
        }

        // Describes a window of this descriptor that starts at offsets and has the extents adims.
        // Nothing is copied or allocated; the result is a new record derived from this one.
        desc submemory_desc(const dims &adims, const dims &offsets,
                bool allow_empty = false) const {
            // Both lists need at least one entry for each dimension of the parent. For a
            // four-dimensional parent, three offsets throw, even with allow_empty set.
            detail::check_count(adims.size(), data.ndims);
            detail::check_count(offsets.size(), data.ndims);
            desc result;
            const vyxl_status_t st = vyxl_memory_desc_init_submemory(
                    &result.data, &data, detail::flat_dims(adims).v,
                    detail::flat_dims(offsets).v);
            // With allow_empty a refusal is not reported, so a caller using that mode has to
            // examine the returned descriptor before relying on it.
            if (!allow_empty)
                error::wrap_c_api(st, "could not construct a sub-memory");
            return result;
        }

        size_t get_size() const { return vyxl_memory_desc_get_size(&data); }

        // The comparison is left to the library and is not a bytewise one in this wrapper. The
        // tutorial relies on it to show that a descriptor built from a tag and one built from
        // strides are the same.
        bool operator==(const desc &other) const {
            return vyxl_memory_desc_equal(&data, &other.data) != 0;
        }
        bool operator!=(const desc &other) const { return !(*this == other); }
    };

    // Empty until assigned. In the argument map of primitive::execute an empty memory is allowed
    // and reaches the library as null.
    memory() = default;

    // A caller's buffer is used in place and not owned;
    // VYXL_MEMORY_ALLOCATE lets the library allocate and own one.
    memory(const desc &md, const engine &aengine, void *ahandle) {
        vyxl_memory_t result = nullptr;
        // The descriptor is passed by address and the engine as a borrowed pointer, so an empty
        // engine throws before anything is created. A caller's buffer has to stay alive for as
        // long as this memory is used, because the memory refers to it and does not copy it.
        error::wrap_c_api(
                vyxl_memory_create(&result, &md.data, aengine.get(), ahandle),
                "could not create a memory object");
        reset(result);
    }

    // Delegates with the library's marker value in place of a buffer address, so the buffer is
    // allocated by the library. The tutorial creates both its source and its destination this way.
    memory(const desc &md, const engine &aengine)
        : memory(md, aengine, VYXL_MEMORY_ALLOCATE) {}

    // The library hands out a pointer to its own record. Copying that record into the result means
    // the returned desc stays valid after the memory object is gone.
    desc get_desc() const {
        const vyxl_memory_desc_t *c_md = nullptr;
        error::wrap_c_api(vyxl_memory_get_memory_desc(get(), &c_md),
                "could not get a memory descriptor from a memory object");
        return c_md ? desc(*c_md) : desc();
    }

    // A weak handle: releasing it never destroys the memory's engine.
    engine get_engine() const {
        // The engine belongs to someone else, so the caller must keep its own owning engine alive
        // while the returned handle is in use. Taking ownership here would destroy the engine a
        // second time.
        vyxl_engine_t c_engine = nullptr;
        error::wrap_c_api(vyxl_memory_get_engine(get(), &c_engine),
                "could not get an engine from a memory object");
        return engine(c_engine, true);
    }

    // Returns the buffer as the library reports it, with no transfer of ownership. The pointer is
    // of use only while the memory exists and until set_data_handle replaces it.
    void *get_data_handle() const {
        void *result = nullptr;
        error::wrap_c_api(vyxl_memory_get_data_handle(get(), &result),
                "could not get a native handle from a memory object");
        return result;
    }

    // Exchanges the buffer behind this memory; every copy of the handle sees the change, since
    // copies share one object. The method is const because the handle itself does not change. The
    // null argument means that no stream is involved.
    void set_data_handle(void *ahandle) const {
        error::wrap_c_api(
                vyxl_memory_set_data_handle_v2(get(), ahandle, nullptr),
                "could not set native handle of a memory object");
    }

    // An empty stream is passed as null, which makes this call equal to the overload without a
    // stream.
    void set_data_handle(void *ahandle, const stream &astream) const {
        error::wrap_c_api(vyxl_memory_set_data_handle_v2(
                                  get(), ahandle, astream.get(true)),
                "could not set native handle of a memory object");
    }

    // The host pointer stays valid until unmap_data.
    template <typename T = void>
    T *map_data() const {
        void *mapped = nullptr;
        // The address is received as void * whatever T is, and converted only at the end. T is
        // thus the caller's statement about the element type; it is not compared with the data
        // type in the descriptor.
        error::wrap_c_api(vyxl_memory_map_data(get(), &mapped),
                "could not map memory object data");
        return static_cast<T *>(mapped);
    }

    // Takes the pointer that map_data returned, on the same memory. Each mapping needs its own
    // call, since no object here releases it automatically and an early return or exception in
    // between would leave it mapped.
    void unmap_data(void *mapped_ptr) const {
        error::wrap_c_api(vyxl_memory_unmap_data(get(), mapped_ptr),
                "could not unmap memory object data");
    }
};

// The flat concat and sum calls take one contiguous array of records, so the wrappers are unpacked
// into one. The order is kept, because position identifies the source. The caller has to hold the
// returned vector in a variable while the library reads its data().
inline std::vector<vyxl_memory_desc_t> convert_to_c(
        const std::vector<memory::desc> &descs) {
    std::vector<vyxl_memory_desc_t> c_descs;
    c_descs.reserve(descs.size());
    for (const auto &d : descs)
        c_descs.push_back(d.data);
    return c_descs;
}

// ------------------------------------------------- attributes and post-ops

struct post_ops : public handle<vyxl_post_ops_t> {
    using handle::handle;

    // Unlike engine or stream, a default-constructed object is not empty: it already owns a
    // library chain with nothing appended, so the append calls work on it at once.
    post_ops() {
        vyxl_post_ops_t result = nullptr;
        error::wrap_c_api(vyxl_post_ops_create(&result),
                "could not create post-ops");
        reset(result);
    }

    // Appends to the shared library object. Since copies of a post_ops refer to one chain, an
    // entry added through a copy also appears in the original; independent chains need separately
    // constructed objects.
    void append_sum(float scale = 1.f) {
        error::wrap_c_api(vyxl_post_ops_append_sum(get(), scale),
                "could not append a sum post-op");
    }

    // The scale comes before the algorithm, while alpha and beta come after it. All three are
    // floats, so exchanging their values still compiles.
    void append_eltwise(
            float scale, algorithm_arg aalgorithm, float alpha, float beta) {
        error::wrap_c_api(vyxl_post_ops_append_eltwise(get(), scale,
                                  aalgorithm.value, alpha, beta),
                "could not append an elementwise post-op");
    }
};

// Collects optional settings for a primitive descriptor. The setters change the shared library
// object in place, so two copies of one primitive_attr cannot hold different settings.
struct primitive_attr : public handle<vyxl_primitive_attr_t> {
    using handle::handle;

    // Creates a real library object holding the defaults, which is why get() succeeds on a
    // default-constructed attribute. Passing such an object differs from passing none:
    // primitive_desc then sends a pointer and not null.
    primitive_attr() {
        vyxl_primitive_attr_t result = nullptr;
        error::wrap_c_api(vyxl_primitive_attr_create(&result),
                "could not create primitive attribute");
        reset(result);
    }

    // The length of the vector becomes the count sent to the library, so scales needs exactly as
    // many entries as the mask calls for; the wrapper does not compare the two. The flat call
    // takes the count before the mask, the reverse of the order here.
    void set_output_scales(int mask, const std::vector<float> &scales) {
        error::wrap_c_api(
                vyxl_primitive_attr_set_output_scales(get(),
                        static_cast<vyxl_dim_t>(scales.size()), mask,
                        scales.data()),
                "could not set output scales primitive attribute");
    }

    // Here arg selects the execution argument that the zero points belong to, and mask and count
    // go through as given. The entries are 32-bit integers, in contrast to the floating-point
    // scales.
    void set_zero_points(
            int arg, int mask, const std::vector<int32_t> &zero_points) {
        error::wrap_c_api(
                vyxl_primitive_attr_set_zero_points(get(), arg,
                        static_cast<vyxl_dim_t>(zero_points.size()), mask,
                        zero_points.data()),
                "could not set zero points primitive attribute");
    }

    // Both numbers describe one mapping and are set by one call, so there is no state in which the
    // new scale is combined with the old shift.
    void set_rnn_data_qparams(float scale, float shift) {
        error::wrap_c_api(
                vyxl_primitive_attr_set_rnn_data_qparams(get(), scale, shift),
                "could not set RNN data quantization parameters primitive "
                "attribute");
    }

    // Has a mask and a list, where the data parameters are a single scale and shift. The count is
    // derived from the vector, so an empty vector arrives as count 0 and the library's status
    // decides.
    void set_rnn_weights_qparams(int mask, const std::vector<float> &scales) {
        error::wrap_c_api(
                vyxl_primitive_attr_set_rnn_weights_qparams(get(),
                        static_cast<vyxl_dim_t>(scales.size()), mask,
                        scales.data()),
                "could not set RNN weights quantization parameters "
                "primitive attribute");
    }

    // The attributes keep their own copy of the chain.
    void set_post_ops(const post_ops ops) {
        // The parameter arrives by value, but that copies only the handle. An empty chain object,
        // for example one that has been moved from, throws in get() before the attribute is
        // touched.
        error::wrap_c_api(vyxl_primitive_attr_set_post_ops(get(), ops.get()),
                "could not set post-ops primitive attribute");
    }
};

// ---------------------------------------------------------- library settings

inline int get_primitive_cache_capacity() {
    // The number is library-wide and not tied to an engine or a stream.
    int result = 0;
    error::wrap_c_api(vyxl_get_primitive_cache_capacity(&result),
            "could not get primitive cache capacity");
    return result;
}

inline void set_primitive_cache_capacity(int capacity) {
    // Takes effect for the whole process, including primitives that unrelated code creates. A
    // capacity the library refuses throws. A caller that needs a temporary value can read the old
    // one with the getter and set it back.
    error::wrap_c_api(vyxl_set_primitive_cache_capacity(capacity),
            "could not set primitive cache capacity");
}

// ---------------------------------------------------- primitive descriptors

struct primitive_desc_base : public handle<vyxl_primitive_desc_t> {
    using handle::handle;

    // Empty, so the query methods throw "object is not initialized" until a descriptor is adopted.
    primitive_desc_base() = default;

    // Adopts a copy of a flat descriptor after checking its kinds; the
    // caller keeps the descriptor it passed. A null one leaves this empty.
    primitive_desc_base(const_vyxl_primitive_desc_t pd,
            vyxl_primitive_kind_t expected_kind, vyxl_prop_kind_t prop_kind1,
            vyxl_prop_kind_t prop_kind2) {
        // Returns before the base has been given anything, which leaves the handle empty and skips
        // both kind checks.
        if (pd == nullptr) return;

        vyxl_primitive_kind_t c_kind = vyxl_undefined_primitive;
        error::wrap_c_api(
                vyxl_primitive_desc_query(pd, vyxl_query_primitive_kind, 0,
                        &c_kind),
                "could not get primitive kind from a primitive descriptor");
        // The kinds are compared before the copy is made, so a descriptor of another operation is
        // turned away without allocating anything.
        if (c_kind != expected_kind)
            throw error(vyxl_invalid_arguments,
                    "primitive descriptor operation kind mismatch");

        vyxl_prop_kind_t c_prop = vyxl_prop_kind_undef;
        const vyxl_status_t st = vyxl_primitive_desc_query(
                pd, vyxl_query_prop_kind, 0, &c_prop);
        // The vyxl_unimplemented answer is let through because an operation without a propagation
        // kind replies that way. Any other failure means the descriptor could not be read at all,
        // and is reported with a different text than a mismatch.
        if (st != vyxl_success && st != vyxl_unimplemented)
            throw error(vyxl_invalid_arguments,
                    "could not get propagation kind from the primitive "
                    "descriptor");
        // There are two ways to pass. With prop_kind1 = undef a descriptor that reports no kind is
        // accepted, which is the case for reorder. Otherwise the query must have succeeded and the
        // kind must equal one of the two: given forward_training and forward_inference, a
        // descriptor reporting forward_inference passes and one reporting backward_data throws.
        // Only prop_kind1 is tested for the undef case.
        const bool accepted
                = (prop_kind1 == vyxl_prop_kind_undef
                          && st == vyxl_unimplemented)
                || (st == vyxl_success
                        && (c_prop == prop_kind1 || c_prop == prop_kind2));
        if (!accepted)
            throw error(vyxl_invalid_arguments,
                    "primitive descriptor propagation kind mismatch");

        // The copy comes last, after every check, so the handle owns a clone and the descriptor
        // passed in stays with its caller.
        reset_with_clone(pd);
    }

    // Clones first and replaces afterwards. If cloning throws, this handle still holds what it
    // held before.
    void reset_with_clone(const_vyxl_primitive_desc_t pd) {
        vyxl_primitive_desc_t cloned = nullptr;
        error::wrap_c_api(vyxl_primitive_desc_clone(&cloned, pd),
                "could not clone a primitive descriptor");
        reset(cloned);
    }

    // A descriptor that the library does not report is the all-zero one.
    memory::desc query_md(query_arg what, int idx = 0) const {
        // This flat call has no status; null is its way to say that there is no such descriptor.
        // An empty primitive descriptor is a different matter and throws in get(). The record is
        // copied out, so the result outlives this object.
        const vyxl_memory_desc_t *c_md
                = vyxl_primitive_desc_query_md(get(), what.value, idx);
        return c_md ? memory::desc(*c_md) : memory::desc();
    }

    // The index selects among several sources, as for concat and sum, and 0 is the first. When a
    // source was described with a free layout, this is where the layout chosen by the
    // implementation can be read back.
    memory::desc src_desc(int idx = 0) const {
        return query_md(query::src_md, idx);
    }
    memory::desc diff_src_desc(int idx = 0) const {
        return query_md(query::diff_src_md, idx);
    }
    // Weights and bias share one query and differ only in the index: 0 is the weights, 1 is the
    // bias.
    memory::desc weights_desc(int idx = 0) const {
        return query_md(query::weights_md, idx);
    }
    memory::desc diff_weights_desc(int idx = 0) const {
        return query_md(query::diff_weights_md, idx);
    }
    // Without a bias the library may report none, and the result is then the all-zero descriptor
    // and not an exception.
    memory::desc bias_desc() const { return weights_desc(1); }
    memory::desc diff_bias_desc() const { return diff_weights_desc(1); }
    memory::desc dst_desc(int idx = 0) const {
        return query_md(query::dst_md, idx);
    }
    memory::desc diff_dst_desc(int idx = 0) const {
        return query_md(query::diff_dst_md, idx);
    }
    // A fixed index of 0 is used because there is a single workspace. The descriptor is what a
    // caller needs to allocate that memory on its own.
    memory::desc workspace_desc() const {
        return query_md(query::workspace_md, 0);
    }
    // Describes the temporary buffer of the implementation, queried like the workspace. Another
    // implementation chosen by next_impl may report a different one, so it has to be read again
    // after stepping.
    memory::desc scratchpad_desc() const {
        return query_md(query::scratchpad_md, 0);
    }

    // The library returns a pointer to text that it keeps. Building a std::string copies it, so
    // the result does not depend on this descriptor staying alive, and a null pointer becomes an
    // empty string because constructing a std::string from null is undefined.
    std::string impl_info_str() const {
        const char *info = nullptr;
        error::wrap_c_api(vyxl_primitive_desc_query(
                                  get(), vyxl_query_impl_info_str, 0, &info),
                "could not retrieve implementation info string from a "
                "primitive descriptor");
        return info ? std::string(info) : std::string();
    }
};

inline engine engine::query(const primitive_desc_base &pd, query_arg what) {
    vyxl_engine_t c_engine = nullptr;
    error::wrap_c_api(
            vyxl_primitive_desc_query(pd.get(), what.value, 0, &c_engine),
            "could not get an engine from a primitive_desc");
    // The second argument marks the handle as weak. Without it the library's engine would be
    // destroyed when the returned handle goes out of scope.
    return engine(c_engine, true);
}

// One implementation of an operation, chosen through the library's
// implementation iterator; next_impl steps to the following one.
struct primitive_desc : public primitive_desc_base {
    // Leaves both the descriptor and the iterator empty and allow_empty_ false, so next_impl
    // throws on such an object.
    primitive_desc() = default;

    // With allow_empty a refusal of the library leaves the descriptor
    // empty instead of throwing.
    primitive_desc(const_vyxl_op_desc_t op_desc, const primitive_attr *attr,
            const engine &aengine, const_vyxl_primitive_desc_t hint_fwd_pd,
            bool allow_empty = false)
        : allow_empty_(allow_empty) {
        // The attribute has two kinds of absence. A null pointer means none and is sent as null,
        // while a pointer to an empty primitive_attr throws. Both this and an empty engine throw
        // even with allow_empty set, because that flag covers only refusals by the library.
        // Reading both handles first means that nothing has been created yet if one of them
        // throws.
        const_vyxl_primitive_attr_t c_attr = attr ? attr->get() : nullptr;
        vyxl_engine_t c_engine = aengine.get();
        vyxl_primitive_desc_iterator_t iterator = nullptr;
        // The iterator is the library's list of implementations that fit the operation,
        // attributes, engine and hint. Its status is held back instead of being wrapped at once,
        // because allow_empty changes what a refusal means.
        const vyxl_status_t st = vyxl_primitive_desc_iterator_create(
                &iterator, op_desc, c_attr, c_engine, hint_fwd_pd);
        if (!allow_empty)
            error::wrap_c_api(
                    st, "could not create a primitive descriptor iterator");
        // On a refusal the output variable is not relied on; the iterator is set to null
        // explicitly. It is owned by a handle before the fetch, so it is destroyed even if
        // fetch_impl throws.
        pd_iterator_.reset(st == vyxl_success ? iterator : nullptr);
        // Needs both allow_empty_ and pd_iterator_ to be in place, so it has to come last. After
        // it the first implementation is the current one.
        fetch_impl();
    }

    // Takes the iterator's current implementation. Without an iterator
    // under allow_empty the library answers a null descriptor, which
    // leaves this descriptor empty.
    void fetch_impl() {
        // The member allow_empty_ is used and not a parameter, because next_impl calls this long
        // after construction. When it is false, an empty iterator already throws in get().
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(
                pd_iterator_.get(allow_empty_));
        // The fetch call has no status, only null, so the code has to be supplied here;
        // vyxl_out_of_memory is the one that callers will see.
        if (pd == nullptr && !allow_empty_)
            throw error(vyxl_out_of_memory,
                    "could not fetch a primitive descriptor from a primitive "
                    "descriptor iterator");
        // The fetched descriptor becomes owned, and this object's hold on the previous
        // implementation ends. Other handles and primitives that share the previous one are not
        // changed.
        reset(pd);
    }

    // False after the last implementation, which then stays current.
    bool next_impl() {
        // The iterator is read without the allow_empty allowance. A descriptor that a tolerated
        // refusal left empty therefore throws here, and callers in that mode should test the
        // object before stepping.
        const vyxl_status_t st
                = vyxl_primitive_desc_iterator_next(pd_iterator_.get());
        // The end has to be recognised before the general check, which would turn it into an
        // exception. It is the normal way out of a loop such as do { ... } while (pd.next_impl()),
        // which visits the first implementation too because the constructor has already fetched
        // it.
        if (st == vyxl_iterator_ends) return false;
        error::wrap_c_api(st, "could not advance a primitive descriptor iterator");
        // The iterator has moved by now, so the held descriptor has to be replaced to match it.
        // Descriptors such as src_desc() read before this point may no longer describe the current
        // implementation.
        fetch_impl();
        return true;
    }

private:
    // Remembered from construction, since it also governs later fetches.
    bool allow_empty_ = false;
    // Copies of a primitive_desc share this iterator, though each holds its own current
    // descriptor. Stepping one copy moves the position for the others as well, so their next call
    // continues from there and skips what the first copy visited.
    handle<vyxl_primitive_desc_iterator_t> pd_iterator_;
};

// -------------------------------------------------------------- primitives

struct primitive : public handle<vyxl_primitive_t> {
    using handle::handle;

    // The values match the flat kinds. The query for vyxl_query_primitive_kind in
    // primitive_desc_base works with the flat type, so a comparison with these enumerators needs a
    // cast.
    enum class kind {
        undef = vyxl_undefined_primitive,
        reorder = vyxl_reorder,
        convolution = vyxl_convolution,
        deconvolution = vyxl_deconvolution,
        shuffle = vyxl_shuffle,
        concat = vyxl_concat,
        sum = vyxl_sum,
        eltwise = vyxl_eltwise,
        softmax = vyxl_softmax,
        pooling = vyxl_pooling,
        lrn = vyxl_lrn,
        batch_normalization = vyxl_batch_normalization,
        layer_normalization = vyxl_layer_normalization,
        inner_product = vyxl_inner_product,
        rnn = vyxl_rnn,
        binary = vyxl_binary,
        logsoftmax = vyxl_logsoftmax,
        matmul = vyxl_matmul,
        resampling = vyxl_resampling,
    };

    // Lets a primitive be declared before it is built. Executing it in that state throws, since
    // execute asks for the handle without allowing null.
    primitive() = default;

    explicit primitive(const_vyxl_primitive_desc_t c_pd) {
        vyxl_primitive_t result = nullptr;
        // The descriptor is only read here and stays with its owner. This constructor does not
        // test it for null; the overload for descriptor wrappers does that through get().
        error::wrap_c_api(vyxl_primitive_create(&result, c_pd),
                "could not create a primitive");
        reset(result);
    }

    // An empty descriptor throws "object is not initialized".
    primitive(const primitive_desc_base &pd) : primitive(pd.get()) {}

    // Queues the work on the stream and returns without waiting for it.
    void execute(const stream &astream,
            const std::unordered_map<int, memory> &args) const {
        // The map is flattened into the plain array that the library takes. The order of an
        // unordered_map is unspecified, which does no harm because each entry carries its own
        // argument number. A number can occur once only, since it is the key of the map.
        std::vector<vyxl_exec_arg_t> c_args;
        c_args.reserve(args.size());
        for (const auto &a : args)
            c_args.push_back({a.first, a.second.get(true)});
        // An empty primitive or stream throws here, before any work is queued, whereas an empty
        // memory among the arguments was let through as null above. The array holds borrowed
        // handles and adds no ownership of the memories.
        const vyxl_primitive_t c_primitive = get();
        const vyxl_stream_t c_stream = astream.get();
        error::wrap_c_api(vyxl_primitive_execute(c_primitive, c_stream,
                                  static_cast<int>(c_args.size()),
                                  c_args.data()),
                "could not execute a primitive");
    }
};

// ------------------------------------------------- reorder, concat and sum

struct reorder : public primitive {
    struct primitive_desc : public primitive_desc_base {
        // Reorder has its own descriptor type because it is created by a direct flat call and not
        // through the implementation iterator. It therefore has no next_impl.
        primitive_desc() = default;

        // Source and destination each name an engine, so the two may differ. The descriptors
        // decide what the reorder does: the same dims with another layout or data type on each
        // side.
        primitive_desc(const engine &src_engine, const memory::desc &src_md,
                const engine &dst_engine, const memory::desc &dst_md,
                const primitive_attr &attr, bool allow_empty = false) {
            init(src_engine, src_md, dst_engine, dst_md, attr, allow_empty);
        }

        // Takes the engines and descriptors from the memories themselves. The engines arrive as
        // weak temporaries that live until init returns; the memories are needed only for this
        // call, and the resulting descriptor can be applied to other memories of the same shape
        // and layout.
        primitive_desc(const memory &src, const memory &dst,
                const primitive_attr &attr, bool allow_empty = false) {
            init(src.get_engine(), src.get_desc(), dst.get_engine(),
                    dst.get_desc(), attr, allow_empty);
        }

        // Wraps a copy of a flat descriptor after checking that it is a reorder. The undef kinds
        // make the base accept a descriptor without a propagation kind.
        explicit primitive_desc(const_vyxl_primitive_desc_t pd)
            : primitive_desc_base(pd, vyxl_reorder, vyxl_prop_kind_undef,
                    vyxl_prop_kind_undef) {}

    private:
        void init(const engine &src_engine, const memory::desc &src_md,
                const engine &dst_engine, const memory::desc &dst_md,
                const primitive_attr &attr, bool allow_empty) {
            // The handles are read before the call, so empty engines or attributes throw even when
            // allow_empty is set.
            vyxl_engine_t c_src_engine = src_engine.get();
            vyxl_engine_t c_dst_engine = dst_engine.get();
            const_vyxl_primitive_attr_t c_attr = attr.get();
            vyxl_primitive_desc_t result = nullptr;
            const vyxl_status_t st = vyxl_reorder_primitive_desc_create(
                    &result, &src_md.data, c_src_engine, &dst_md.data,
                    c_dst_engine, c_attr);
            if (!allow_empty)
                error::wrap_c_api(st,
                        "could not create a primitive descriptor for a "
                        "reorder primitive");
            // Under allow_empty a refusal ends here with an empty descriptor. Building a reorder
            // from it then throws, so the caller has to test it first.
            reset(st == vyxl_success ? result : nullptr);
        }
    };

    reorder() = default;

    // An empty descriptor throws in get() before a primitive is created.
    reorder(const primitive_desc &pd) : primitive(pd.get()) {}

    // A shortcut for a single use: the descriptor is a temporary that is released once the
    // primitive exists. To reuse the descriptor or to test for support with allow_empty, construct
    // the primitive_desc separately.
    reorder(const memory &src, const memory &dst,
            const primitive_attr &attr = primitive_attr())
        : primitive(primitive_desc(src, dst, attr).get()) {}

    using primitive::execute;

    // Builds the argument map for the caller, source first. This overload would hide the general
    // one of the base class, which is why that one is brought back by the using-declaration above.
    // Like the general form it returns before the copy is finished.
    void execute(const stream &astream, const memory &src,
            const memory &dst) const {
        primitive::execute(astream, {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst}});
    }
};

struct concat : public primitive {
    // The library chooses the destination layout.
    struct primitive_desc : public primitive_desc_base {
        // Leaves the descriptor empty, and building a concat from it throws.
        primitive_desc() = default;

        // The number of sources is taken from the vector, and concat_dimension is the index of the
        // logical dimension along which they are joined. The wrapper checks neither; a refusal by
        // the library throws, as there is no allow_empty mode here.
        primitive_desc(int concat_dimension,
                const std::vector<memory::desc> &srcs, const engine &aengine,
                const primitive_attr &attr) {
            // Kept in a named variable because the call below receives a pointer into it.
            const auto c_srcs = convert_to_c(srcs);
            const_vyxl_primitive_attr_t c_attr = attr.get();
            vyxl_engine_t c_engine = aengine.get();
            vyxl_primitive_desc_t result = nullptr;
            error::wrap_c_api(
                    vyxl_concat_primitive_desc_create(&result, nullptr,
                            static_cast<int>(c_srcs.size()), concat_dimension,
                            c_srcs.data(), c_attr, c_engine),
                    "could not create a primitive descriptor for a concat "
                    "primitive");
            reset(result);
        }
    };

    concat() = default;
    // The layout the library chose can be read with dst_desc() of the descriptor, and the
    // destination memory should be created from that.
    concat(const primitive_desc &pd) : primitive(pd.get()) {}
};

struct sum : public primitive {
    // The library chooses the destination layout.
    struct primitive_desc : public primitive_desc_base {
        primitive_desc() = default;

        // Each scale multiplies the source at the same position, so the order of the two vectors
        // has to agree.
        primitive_desc(const std::vector<float> &scales,
                const std::vector<memory::desc> &srcs, const engine &aengine,
                const primitive_attr &attr) {
            // The flat call takes one count for both arrays. With three sources and two scales it
            // would read past the end of the scales, so unequal lengths are stopped here.
            if (scales.size() != srcs.size())
                throw error(vyxl_invalid_arguments,
                        "counts of scales and sources are not equal");
            const auto c_srcs = convert_to_c(srcs);
            const_vyxl_primitive_attr_t c_attr = attr.get();
            vyxl_engine_t c_engine = aengine.get();
            vyxl_primitive_desc_t result = nullptr;
            error::wrap_c_api(
                    vyxl_sum_primitive_desc_create(&result, nullptr,
                            static_cast<int>(c_srcs.size()), scales.data(),
                            c_srcs.data(), c_attr, c_engine),
                    "could not create a primitive descriptor for a sum "
                    "primitive");
            reset(result);
        }
    };

    sum() = default;
    // As with concat, the destination memory is created from dst_desc() of the descriptor, since
    // the caller did not specify a layout.
    sum(const primitive_desc &pd) : primitive(pd.get()) {}
};

// ------------------------------------------------- operation descriptors

namespace detail {

// Primitive descriptor of an operation without a forward hint.
template <typename desc_t>
struct forward_pd : public vyxl::primitive_desc {
    // Empty descriptor, for members that are filled in later.
    forward_pd() = default;

    // The address of the flat record inside the operation's desc is what reaches the library, so
    // one template fits all desc types that have a data member. The two nulls stand for no
    // attributes and no forward hint.
    forward_pd(const desc_t &adesc, const engine &aengine,
            bool allow_empty = false)
        : vyxl::primitive_desc(
                &adesc.data, nullptr, aengine, nullptr, allow_empty) {}

    // The attributes are passed by address and go to the library as a pointer. An empty attribute
    // object throws instead of being treated as absent; the overload without attributes is the way
    // to say none.
    forward_pd(const desc_t &adesc, const primitive_attr &attr,
            const engine &aengine, bool allow_empty = false)
        : vyxl::primitive_desc(
                &adesc.data, &attr, aengine, nullptr, allow_empty) {}
};

// Primitive descriptor of a backward operation, given the forward one as
// hint.
template <typename desc_t, typename hint_t>
struct backward_pd : public vyxl::primitive_desc {
    // Empty descriptor, as in the forward template.
    backward_pd() = default;

    // The hint's type is fixed by hint_t, so the forward descriptor of another operation does not
    // compile. An empty hint is passed on as null, and the library decides whether it can do
    // without one.
    backward_pd(const desc_t &adesc, const engine &aengine,
            const hint_t &hint_fwd_pd, bool allow_empty = false)
        : vyxl::primitive_desc(&adesc.data, nullptr, aengine,
                hint_fwd_pd.get(true), allow_empty) {}

    // Same rules for the hint as above. The attributes come before the engine here, and the hint
    // stays after it.
    backward_pd(const desc_t &adesc, const primitive_attr &attr,
            const engine &aengine, const hint_t &hint_fwd_pd,
            bool allow_empty = false)
        : vyxl::primitive_desc(&adesc.data, &attr, aengine,
                hint_fwd_pd.get(true), allow_empty) {}
};

} // namespace detail

// The pattern of the following operations: desc holds the flat description of the operation,
// primitive_desc picks an implementation of it for an engine, and the primitive is built from
// that. A desc is a plain record, so it can be thrown away once the primitive_desc has been
// constructed.
struct convolution_forward : public primitive {
    struct desc {
        // Zeroed before the library fills it in. When the filling call fails the constructor
        // throws, so no desc with a half-written record comes into being.
        vyxl_convolution_desc_t data;

        // Passes the address of the bias record even when the descriptor is all zero, which then
        // counts as an absent operand. To leave the bias out altogether, use the overload below.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &bias_desc, const memory::desc &dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            init(aprop_kind, aalgorithm, src_desc, weights_desc, &bias_desc,
                    dst_desc, strides, padding_l, padding_r);
        }

        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &dst_desc, const memory::dims &strides,
                const memory::dims &padding_l, const memory::dims &padding_r)
            : data() {
            // The null becomes the missing bias in init, which serves both overloads so that
            // checks and error text stay the same.
            init(aprop_kind, aalgorithm, src_desc, weights_desc, nullptr,
                    dst_desc, strides, padding_l, padding_r);
        }

        // This overload and the one with a bias both take nine arguments. They are told apart by
        // the sixth: a descriptor selects the bias form, a dims list selects this one. There is no
        // dilated form with a bias here.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &dst_desc, const memory::dims &strides,
                const memory::dims &dilates, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            // Dilations are measured like the other lists. For a four-dimensional source each of
            // the four lists needs at least two entries.
            detail::check_spatial_lists(
                    src_desc.data, {&strides, &dilates, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_dilated_convolution_forward_desc_init(&data,
                            aprop_kind.value, aalgorithm.value, &src_desc.data,
                            &weights_desc.data, nullptr, &dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(dilates).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a dilated convolution "
                    "forward propagation primitive");
        }

    private:
        void init(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc *bias_desc, const memory::desc &dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r) {
            // The source descriptor supplies the number of dimensions, since it is a required
            // operand. The check comes first because the temporaries in the call below would cut
            // or zero-fill a list without notice.
            detail::check_spatial_lists(
                    src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_convolution_forward_desc_init(&data,
                            aprop_kind.value, aalgorithm.value, &src_desc.data,
                            &weights_desc.data,
                            bias_desc ? &bias_desc->data : nullptr,
                            &dst_desc.data, detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a convolution forward "
                    "propagation primitive");
        }
    };

    // A type of its own, nested in the primitive, so that the backward operations can name exactly
    // this one as their hint. The constructors come from the template.
    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    convolution_forward() = default;
    // When the descriptor was made with allow_empty and nothing fitted, the failure shows up here
    // as "object is not initialized".
    convolution_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct convolution_backward_data : public primitive {
    struct desc {
        vyxl_convolution_desc_t data;

        // There is no propagation kind, because the flat function already fixes it. The gradient
        // of the source takes the place of the source and the gradient of the destination is the
        // input.
        desc(algorithm_arg aalgorithm, const memory::desc &diff_src_desc,
                const memory::desc &weights_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            // No source descriptor exists in this direction, so the number of dimensions is read
            // from the source gradient, which has the same shape.
            detail::check_spatial_lists(
                    diff_src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_convolution_backward_data_desc_init(&data,
                            aalgorithm.value, &diff_src_desc.data,
                            &weights_desc.data, &diff_dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a convolution backward "
                    "propagation primitive");
        }
    };

    // The forward convolution's descriptor is the hint, so it has to be created first, and for
    // training rather than inference where the operation distinguishes the two.
    struct primitive_desc
        : public detail::backward_pd<desc,
                  convolution_forward::primitive_desc> {
        using detail::backward_pd<desc,
                convolution_forward::primitive_desc>::backward_pd;
    };

    convolution_backward_data() = default;
    convolution_backward_data(const primitive_desc &pd) : primitive(pd) {}
};

struct convolution_backward_weights : public primitive {
    struct desc {
        vyxl_convolution_desc_t data;

        // Computes gradients for weights and bias together, so both are outputs here, while the
        // source is an input as in the forward pass.
        desc(algorithm_arg aalgorithm, const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc &diff_bias_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            init(aalgorithm, src_desc, diff_weights_desc, &diff_bias_desc,
                    diff_dst_desc, strides, padding_l, padding_r);
        }

        desc(algorithm_arg aalgorithm, const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            // Without a bias gradient the library receives null, matching a forward convolution
            // built without a bias.
            init(aalgorithm, src_desc, diff_weights_desc, nullptr,
                    diff_dst_desc, strides, padding_l, padding_r);
        }

    private:
        void init(algorithm_arg aalgorithm, const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc *diff_bias_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r) {
            // The source is an operand of this direction, so it supplies the number of dimensions,
            // in contrast to convolution_backward_data.
            detail::check_spatial_lists(
                    src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_convolution_backward_weights_desc_init(&data,
                            aalgorithm.value, &src_desc.data,
                            &diff_weights_desc.data,
                            diff_bias_desc ? &diff_bias_desc->data : nullptr,
                            &diff_dst_desc.data, detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a convolution weights "
                    "update primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  convolution_forward::primitive_desc> {
        using detail::backward_pd<desc,
                convolution_forward::primitive_desc>::backward_pd;
    };

    convolution_backward_weights() = default;
    convolution_backward_weights(const primitive_desc &pd) : primitive(pd) {}
};

struct deconvolution_forward : public primitive {
    struct desc {
        vyxl_deconvolution_desc_t data;

        // Offers no bias and no dilation. The null in the call stands where the convolution call
        // has its bias.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &dst_desc, const memory::dims &strides,
                const memory::dims &padding_l, const memory::dims &padding_r)
            : data() {
            // Measured on the source: five dimensions mean three spatial ones, so strides of {2,
            // 2} throw and {2, 2, 2} pass.
            detail::check_spatial_lists(
                    src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_deconvolution_forward_desc_init(&data,
                            aprop_kind.value, aalgorithm.value, &src_desc.data,
                            &weights_desc.data, nullptr, &dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a deconvolution "
                    "forward propagation primitive");
        }
    };

    // Serves as the hint type for both backward forms of the deconvolution. The descriptor of an
    // ordinary forward convolution is a different type and is rejected by the compiler.
    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    deconvolution_forward() = default;
    deconvolution_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct deconvolution_backward_data : public primitive {
    struct desc {
        vyxl_deconvolution_desc_t data;

        // The argument order follows convolution_backward_data, so code can switch between the two
        // by changing the type and the algorithm.
        desc(algorithm_arg aalgorithm, const memory::desc &diff_src_desc,
                const memory::desc &weights_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            // The gradient of the source stands in for the source when the spatial dimensions are
            // counted.
            detail::check_spatial_lists(
                    diff_src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_deconvolution_backward_data_desc_init(&data,
                            aalgorithm.value, &diff_src_desc.data,
                            &weights_desc.data, &diff_dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a deconvolution "
                    "backward propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  deconvolution_forward::primitive_desc> {
        using detail::backward_pd<desc,
                deconvolution_forward::primitive_desc>::backward_pd;
    };

    deconvolution_backward_data() = default;
    deconvolution_backward_data(const primitive_desc &pd) : primitive(pd) {}
};

struct deconvolution_backward_weights : public primitive {
    struct desc {
        vyxl_deconvolution_desc_t data;

        // The weights gradient is the only result; as in the forward form, null is passed where
        // convolution has its bias operand.
        desc(algorithm_arg aalgorithm, const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &padding_l,
                const memory::dims &padding_r)
            : data() {
            detail::check_spatial_lists(
                    src_desc.data, {&strides, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_deconvolution_backward_weights_desc_init(&data,
                            aalgorithm.value, &src_desc.data,
                            &diff_weights_desc.data, nullptr,
                            &diff_dst_desc.data, detail::flat_dims(strides).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a deconvolution "
                    "weights update primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  deconvolution_forward::primitive_desc> {
        using detail::backward_pd<desc,
                deconvolution_forward::primitive_desc>::backward_pd;
    };

    deconvolution_backward_weights() = default;
    deconvolution_backward_weights(const primitive_desc &pd)
        : primitive(pd) {}
};

struct pooling_forward : public primitive {
    struct desc {
        vyxl_pooling_desc_t data;

        // Strides come before the kernel. Both are dims lists of the same length, so exchanging
        // them compiles and passes the check, and describes another operation.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &src_desc, const memory::desc &dst_desc,
                const memory::dims &strides, const memory::dims &kernel,
                const memory::dims &padding_l, const memory::dims &padding_r)
            : data() {
            // The kernel is checked along with the strides and paddings, because there is no
            // weights descriptor from which its size could be taken.
            detail::check_spatial_lists(src_desc.data,
                    {&strides, &kernel, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_pooling_forward_desc_init(&data, aprop_kind.value,
                            aalgorithm.value, &src_desc.data, &dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(kernel).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a pooling forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    pooling_forward() = default;
    pooling_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct pooling_backward : public primitive {
    struct desc {
        vyxl_pooling_desc_t data;

        // The algorithm and the four lists should be those of the forward pass, since the gradient
        // refers to the same windows. The wrapper cannot compare them with the hint, as the hint
        // arrives only in primitive_desc.
        desc(algorithm_arg aalgorithm, const memory::desc &diff_src_desc,
                const memory::desc &diff_dst_desc,
                const memory::dims &strides, const memory::dims &kernel,
                const memory::dims &padding_l, const memory::dims &padding_r)
            : data() {
            // Counted on the source gradient, which has the full spatial dimensions of the pooled
            // tensor.
            detail::check_spatial_lists(diff_src_desc.data,
                    {&strides, &kernel, &padding_l, &padding_r});
            error::wrap_c_api(
                    vyxl_pooling_backward_desc_init(&data, aalgorithm.value,
                            &diff_src_desc.data, &diff_dst_desc.data,
                            detail::flat_dims(strides).v,
                            detail::flat_dims(kernel).v,
                            detail::flat_dims(padding_l).v,
                            detail::flat_dims(padding_r).v),
                    "could not create a descriptor for a pooling backward "
                    "propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc, pooling_forward::primitive_desc> {
        using detail::backward_pd<desc,
                pooling_forward::primitive_desc>::backward_pd;
    };

    pooling_backward() = default;
    pooling_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct eltwise_forward : public primitive {
    struct desc {
        vyxl_eltwise_desc_t data;

        // One descriptor covers source and destination, so both have the same shape and layout;
        // the tutorial creates its two memories from the same descriptor. What alpha and beta mean
        // depends on the algorithm. With eltwise_relu and 0 for both, negative inputs become 0 and
        // the others are unchanged.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &data_desc, float alpha = 0.f,
                float beta = 0.f)
            : data() {
            error::wrap_c_api(
                    vyxl_eltwise_forward_desc_init(&data, aprop_kind.value,
                            aalgorithm.value, &data_desc.data, alpha, beta),
                    "could not create a descriptor for an eltwise forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    eltwise_forward() = default;
    // The path used by the tutorial: desc, then primitive_desc with an engine, then this
    // constructor, then execute with a source and a destination.
    eltwise_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct eltwise_backward : public primitive {
    struct desc {
        vyxl_eltwise_desc_t data;

        // The gradient descriptor comes first and the data descriptor second. Both have the same
        // type, so the compiler does not notice an exchange. Alpha and beta have to repeat the
        // forward values, or the gradient belongs to another function.
        desc(algorithm_arg aalgorithm, const memory::desc &diff_data_desc,
                const memory::desc &data_desc, float alpha = 0.f,
                float beta = 0.f)
            : data() {
            error::wrap_c_api(
                    vyxl_eltwise_backward_desc_init(&data, aalgorithm.value,
                            &diff_data_desc.data, &data_desc.data, alpha,
                            beta),
                    "could not create a descriptor for an eltwise backward "
                    "propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc, eltwise_forward::primitive_desc> {
        using detail::backward_pd<desc,
                eltwise_forward::primitive_desc>::backward_pd;
    };

    eltwise_backward() = default;
    eltwise_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct inner_product_forward : public primitive {
    struct desc {
        vyxl_inner_product_desc_t data;

        // Needs neither an algorithm nor spatial lists, so there are no lengths to check and the
        // shapes are judged by the library alone.
        desc(prop_kind_arg aprop_kind, const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &bias_desc, const memory::desc &dst_desc)
            : data() {
            init(aprop_kind, src_desc, weights_desc, &bias_desc, dst_desc);
        }

        desc(prop_kind_arg aprop_kind, const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc &dst_desc)
            : data() {
            // Four descriptors select the bias form and three select this one; the destination is
            // last in both.
            init(aprop_kind, src_desc, weights_desc, nullptr, dst_desc);
        }

    private:
        void init(prop_kind_arg aprop_kind, const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc *bias_desc, const memory::desc &dst_desc) {
            // The address of the bias record is taken only when there is one, since forming it
            // from a null pointer would be undefined.
            error::wrap_c_api(
                    vyxl_inner_product_forward_desc_init(&data,
                            aprop_kind.value, &src_desc.data,
                            &weights_desc.data,
                            bias_desc ? &bias_desc->data : nullptr,
                            &dst_desc.data),
                    "could not create a descriptor for an inner product "
                    "forward propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    inner_product_forward() = default;
    inner_product_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct inner_product_backward_data : public primitive {
    struct desc {
        vyxl_inner_product_desc_t data;

        // The three descriptors are, in order, the result, the weights and the incoming gradient.
        // No bias appears, because it does not influence the gradient of the source.
        desc(const memory::desc &diff_src_desc,
                const memory::desc &weights_desc,
                const memory::desc &diff_dst_desc)
            : data() {
            error::wrap_c_api(
                    vyxl_inner_product_backward_data_desc_init(&data,
                            &diff_src_desc.data, &weights_desc.data,
                            &diff_dst_desc.data),
                    "could not create a descriptor for an inner product "
                    "backward propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  inner_product_forward::primitive_desc> {
        using detail::backward_pd<desc,
                inner_product_forward::primitive_desc>::backward_pd;
    };

    inner_product_backward_data() = default;
    inner_product_backward_data(const primitive_desc &pd) : primitive(pd) {}
};

struct inner_product_backward_weights : public primitive {
    struct desc {
        vyxl_inner_product_desc_t data;

        // Takes the source as input and yields the gradients of weights and bias. The bias
        // gradient is third, before the destination gradient.
        desc(const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc &diff_bias_desc,
                const memory::desc &diff_dst_desc)
            : data() {
            init(src_desc, diff_weights_desc, &diff_bias_desc, diff_dst_desc);
        }

        desc(const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc &diff_dst_desc)
            : data() {
            // The result is a descriptor without a bias gradient, for a layer that was built
            // without a bias.
            init(src_desc, diff_weights_desc, nullptr, diff_dst_desc);
        }

    private:
        void init(const memory::desc &src_desc,
                const memory::desc &diff_weights_desc,
                const memory::desc *diff_bias_desc,
                const memory::desc &diff_dst_desc) {
            error::wrap_c_api(
                    vyxl_inner_product_backward_weights_desc_init(&data,
                            &src_desc.data, &diff_weights_desc.data,
                            diff_bias_desc ? &diff_bias_desc->data : nullptr,
                            &diff_dst_desc.data),
                    "could not create a descriptor for an inner product "
                    "weights gradient primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  inner_product_forward::primitive_desc> {
        using detail::backward_pd<desc,
                inner_product_forward::primitive_desc>::backward_pd;
    };

    inner_product_backward_weights() = default;
    inner_product_backward_weights(const primitive_desc &pd)
        : primitive(pd) {}
};

struct lrn_forward : public primitive {
    struct desc {
        vyxl_lrn_desc_t data;

        // The normalization constant k defaults to 1, while local_size, alpha and beta have to be
        // given. The numbers go through unchecked, with the library's status as the only test.
        desc(prop_kind_arg aprop_kind, algorithm_arg aalgorithm,
                const memory::desc &data_desc, memory::dim local_size,
                float alpha, float beta, float k = 1.f)
            : data() {
            error::wrap_c_api(
                    vyxl_lrn_forward_desc_init(&data, aprop_kind.value,
                            aalgorithm.value, &data_desc.data, local_size,
                            alpha, beta, k),
                    "could not create a descriptor for a lrn forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    lrn_forward() = default;
    lrn_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct lrn_backward : public primitive {
    struct desc {
        vyxl_lrn_desc_t data;

        // Carries the same parameters as the forward form, with the same default for k. If the
        // forward pass used another k it has to be repeated here, because nothing copies it from
        // the hint.
        desc(algorithm_arg aalgorithm, const memory::desc &diff_data_desc,
                const memory::desc &data_desc, memory::dim local_size,
                float alpha, float beta, float k = 1.f)
            : data() {
            error::wrap_c_api(
                    vyxl_lrn_backward_desc_init(&data, aalgorithm.value,
                            &diff_data_desc.data, &data_desc.data, local_size,
                            alpha, beta, k),
                    "could not create a descriptor for a lrn backward "
                    "propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc, lrn_forward::primitive_desc> {
        using detail::backward_pd<desc,
                lrn_forward::primitive_desc>::backward_pd;
    };

    lrn_backward() = default;
    lrn_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct batch_normalization_forward : public primitive {
    struct desc {
        vyxl_batch_normalization_desc_t data;

        // The flags are a plain unsigned bit set and pass through unchanged. They take part in
        // deciding which operands the primitive expects, so the forward and backward descriptors
        // should use the same ones.
        desc(prop_kind_arg aprop_kind, const memory::desc &data_desc,
                float epsilon, unsigned flags)
            : data() {
            error::wrap_c_api(
                    vyxl_batch_normalization_forward_desc_init(&data,
                            aprop_kind.value, &data_desc.data, epsilon, flags),
                    "could not create a descriptor for a batch normalization "
                    "forward propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    batch_normalization_forward() = default;
    batch_normalization_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct batch_normalization_backward : public primitive {
    struct desc {
        vyxl_batch_normalization_desc_t data;

        // Takes a propagation kind, unlike the backward forms of pooling and eltwise, because the
        // caller has to choose whether gradients beyond that of the data are wanted.
        desc(prop_kind_arg aprop_kind, const memory::desc &diff_data_desc,
                const memory::desc &data_desc, float epsilon, unsigned flags)
            : data() {
            error::wrap_c_api(
                    vyxl_batch_normalization_backward_desc_init(&data,
                            aprop_kind.value, &diff_data_desc.data,
                            &data_desc.data, epsilon, flags),
                    "could not create a descriptor for a batch normalization "
                    "backward propagation primitive");
        }
    };

    // The hint is the forward batch normalization, so that descriptor has to exist before this one
    // can be made.
    struct primitive_desc
        : public detail::backward_pd<desc,
                  batch_normalization_forward::primitive_desc> {
        using detail::backward_pd<desc,
                batch_normalization_forward::primitive_desc>::backward_pd;
    };

    batch_normalization_backward() = default;
    batch_normalization_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct layer_normalization_forward : public primitive {
    struct desc {
        vyxl_layer_normalization_desc_t data;

        // The statistics have a descriptor of their own, which lets their layout be given
        // separately from the data. Its address is always passed, and an all-zero one counts as
        // absent.
        desc(prop_kind_arg aprop_kind, const memory::desc &data_desc,
                const memory::desc &stat_desc, float epsilon, unsigned flags)
            : data() {
            error::wrap_c_api(
                    vyxl_layer_normalization_forward_desc_init(&data,
                            aprop_kind.value, &data_desc.data,
                            &stat_desc.data, epsilon, flags),
                    "could not create a descriptor for a layer normalization "
                    "forward propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    layer_normalization_forward() = default;
    layer_normalization_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct layer_normalization_backward : public primitive {
    struct desc {
        vyxl_layer_normalization_desc_t data;

        // Its refusal carries the batch-normalization backward text, which
        // callers may compare.
        desc(prop_kind_arg aprop_kind, const memory::desc &diff_data_desc,
                const memory::desc &data_desc, const memory::desc &stat_desc,
                float epsilon, unsigned flags)
            : data() {
            // The operands go in the order data gradient, data, statistics. All three are of one
            // type, so the order is not guarded by the compiler.
            error::wrap_c_api(
                    vyxl_layer_normalization_backward_desc_init(&data,
                            aprop_kind.value, &diff_data_desc.data,
                            &data_desc.data, &stat_desc.data, epsilon, flags),
                    "could not create a descriptor for a batch normalization "
                    "backward propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc,
                  layer_normalization_forward::primitive_desc> {
        using detail::backward_pd<desc,
                layer_normalization_forward::primitive_desc>::backward_pd;
    };

    layer_normalization_backward() = default;
    layer_normalization_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct binary : public primitive {
    struct desc {
        vyxl_binary_desc_t data;

        // There is no propagation kind and no backward counterpart in this header. The two sources
        // have separate descriptors, and their order matters to the caller because the arguments
        // at execution are numbered by it.
        desc(algorithm_arg aalgorithm, const memory::desc &src0_desc,
                const memory::desc &src1_desc, const memory::desc &dst_desc)
            : data() {
            error::wrap_c_api(
                    vyxl_binary_desc_init(&data, aalgorithm.value,
                            &src0_desc.data, &src1_desc.data, &dst_desc.data),
                    "could not create a descriptor for a binary operation "
                    "primitive");
        }
    };

    // Uses the forward template simply because no hint is needed.
    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    binary() = default;
    binary(const primitive_desc &pd) : primitive(pd) {}
};

struct matmul : public primitive {
    struct desc {
        vyxl_matmul_desc_t data;

        // The overload without a bias; the destination is the third argument here but the fourth
        // in the other overload, where the third is the bias.
        desc(const memory::desc &src_desc, const memory::desc &weights_desc,
                const memory::desc &dst_desc)
            : data() {
            init(src_desc, weights_desc, nullptr, dst_desc);
        }

        desc(const memory::desc &src_desc, const memory::desc &weights_desc,
                const memory::desc &bias_desc, const memory::desc &dst_desc)
            : data() {
            init(src_desc, weights_desc, &bias_desc, dst_desc);
        }

    private:
        void init(const memory::desc &src_desc,
                const memory::desc &weights_desc,
                const memory::desc *bias_desc, const memory::desc &dst_desc) {
            // No dims lists are involved, so a mismatch between the shapes of the operands shows
            // up as a refusal by the library and is thrown from here.
            error::wrap_c_api(
                    vyxl_matmul_desc_init(&data, &src_desc.data,
                            &weights_desc.data,
                            bias_desc ? &bias_desc->data : nullptr,
                            &dst_desc.data),
                    "could not create a descriptor for a matmul primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    matmul() = default;
    matmul(const primitive_desc &pd) : primitive(pd) {}
};

struct shuffle_forward : public primitive {
    struct desc {
        vyxl_shuffle_desc_t data;

        // The axis is the index of a logical dimension, independent of the layout. It is an int,
        // whereas group_size has the library's dimension type.
        desc(prop_kind_arg aprop_kind, const memory::desc &data_desc,
                int axis, memory::dim group_size)
            : data() {
            error::wrap_c_api(
                    vyxl_shuffle_forward_desc_init(&data, aprop_kind.value,
                            &data_desc.data, axis, group_size),
                    "could not create a descriptor for a shuffle forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    shuffle_forward() = default;
    shuffle_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct shuffle_backward : public primitive {
    struct desc {
        vyxl_shuffle_desc_t data;

        // Needs the gradient descriptor only: a shuffle moves values without changing them, so its
        // gradient does not depend on the data. The axis and group size are those of the forward
        // pass.
        desc(const memory::desc &diff_data_desc, int axis,
                memory::dim group_size)
            : data() {
            error::wrap_c_api(
                    vyxl_shuffle_backward_desc_init(
                            &data, &diff_data_desc.data, axis, group_size),
                    "could not create a descriptor for a shuffle backward "
                    "propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc, shuffle_forward::primitive_desc> {
        using detail::backward_pd<desc,
                shuffle_forward::primitive_desc>::backward_pd;
    };

    shuffle_backward() = default;
    shuffle_backward(const primitive_desc &pd) : primitive(pd) {}
};

struct softmax_forward : public primitive {
    struct desc {
        vyxl_softmax_desc_t data;

        // The axis counts logical dimensions: for dims in the order N, C, H, W, axis 1 is the
        // channel, even when the data is stored channels last.
        desc(prop_kind_arg aprop_kind, const memory::desc &data_desc,
                int softmax_axis)
            : data() {
            error::wrap_c_api(
                    vyxl_softmax_forward_desc_init(&data, aprop_kind.value,
                            &data_desc.data, softmax_axis),
                    "could not create a descriptor for a softmax forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    softmax_forward() = default;
    softmax_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct softmax_backward : public primitive {
    struct desc {
        vyxl_softmax_desc_t data;

        // Takes the data descriptor beside the gradient, in contrast to shuffle, because the
        // derivative of a softmax depends on its values. The gradient comes first.
        desc(const memory::desc &diff_data_desc, const memory::desc &data_desc,
                int softmax_axis)
            : data() {
            error::wrap_c_api(
                    vyxl_softmax_backward_desc_init(&data,
                            &diff_data_desc.data, &data_desc.data,
                            softmax_axis),
                    "could not create a descriptor for a softmax backward "
                    "propagation primitive");
        }
    };

    struct primitive_desc
        : public detail::backward_pd<desc, softmax_forward::primitive_desc> {
        using detail::backward_pd<desc,
                softmax_forward::primitive_desc>::backward_pd;
    };

    softmax_backward() = default;
    softmax_backward(const primitive_desc &pd) : primitive(pd) {}
};

// All-zero descriptors stand for absent states of the recurrent cells.
struct vanilla_rnn_forward : public primitive {
    struct desc {
        vyxl_rnn_desc_t data;

        // The activation is an algorithm value, such as eltwise_relu or eltwise_tanh. Flags
        // precede alpha and beta, so a caller who wants to set alpha has to write the flags as
        // well, usually 0.
        desc(prop_kind_arg aprop_kind, algorithm_arg activation,
                rnn_direction_arg direction,
                const memory::desc &src_layer_desc,
                const memory::desc &src_iter_desc,
                const memory::desc &weights_layer_desc,
                const memory::desc &weights_iter_desc,
                const memory::desc &bias_desc,
                const memory::desc &dst_layer_desc,
                const memory::desc &dst_iter_desc, unsigned flags = 0,
                float alpha = 0.f, float beta = 0.f)
            : data() {
            // All seven descriptor addresses are passed without exception; an absent iteration
            // state is marked by the contents of its record and not by a null pointer.
            error::wrap_c_api(
                    vyxl_vanilla_rnn_forward_desc_init(&data,
                            aprop_kind.value, activation.value,
                            direction.value, &src_layer_desc.data,
                            &src_iter_desc.data, &weights_layer_desc.data,
                            &weights_iter_desc.data, &bias_desc.data,
                            &dst_layer_desc.data, &dst_iter_desc.data, flags,
                            alpha, beta),
                    "could not create a descriptor for a vanilla RNN forward "
                    "propagation primitive");
        }
    };

    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    vanilla_rnn_forward() = default;
    vanilla_rnn_forward(const primitive_desc &pd) : primitive(pd) {}
};

struct lstm_forward : public primitive {
    struct desc {
        vyxl_rnn_desc_t data;

        // Compared with the vanilla cell there is no activation, alpha or beta, and a second state
        // is carried: src_iter_c_desc follows src_iter_desc and dst_iter_c_desc follows
        // dst_iter_desc. All nine descriptors are of one type, so a slip in their order compiles.
        desc(prop_kind_arg aprop_kind, rnn_direction_arg direction,
                const memory::desc &src_layer_desc,
                const memory::desc &src_iter_desc,
                const memory::desc &src_iter_c_desc,
                const memory::desc &weights_layer_desc,
                const memory::desc &weights_iter_desc,
                const memory::desc &bias_desc,
                const memory::desc &dst_layer_desc,
                const memory::desc &dst_iter_desc,
                const memory::desc &dst_iter_c_desc, unsigned flags = 0)
            : data() {
            error::wrap_c_api(
                    vyxl_lstm_forward_desc_init(&data, aprop_kind.value,
                            direction.value, &src_layer_desc.data,
                            &src_iter_desc.data, &src_iter_c_desc.data,
                            &weights_layer_desc.data, &weights_iter_desc.data,
                            &bias_desc.data, &dst_layer_desc.data,
                            &dst_iter_desc.data, &dst_iter_c_desc.data, flags),
                    "could not create a descriptor for an LSTM forward "
                    "propagation primitive");
        }
    };

    // Goes through the implementation iterator like the other operations, so next_impl and
    // allow_empty are available here too.
    struct primitive_desc : public detail::forward_pd<desc> {
        using detail::forward_pd<desc>::forward_pd;
    };

    lstm_forward() = default;
    lstm_forward(const primitive_desc &pd) : primitive(pd) {}
};

} // namespace vyxl

#endif
