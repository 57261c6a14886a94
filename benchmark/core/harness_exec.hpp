// Execution layer between a driver's doit and the library: execution
// arguments, engine and stream owners, the test engine, primitive creation,
// single execution with the zero-padding check, and the timing loops.
#ifndef HARNESS_EXEC_HPP
#define HARNESS_EXEC_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

// An ordered list of (argument id, memory object); the objects are not
// owned and must outlive the list.
struct args_t {
    args_t &set(int arg, const vyx_mem_t &mem);
    // Pairs args[i] with mems[i] for every i both lists cover.
    args_t &set(const std::vector<int> &args,
            const std::vector<vyx_mem_t> &mems);

    int size() const { return (int)args_.size(); }
    int arg(int i) const { return args_[i].first; }
    const vyx_mem_t &vyx_mem(int i) const { return *args_[i].second; }

private:
    std::vector<std::pair<int, const vyx_mem_t *>> args_;
};

// Owns one library engine.
struct engine_t {
    explicit engine_t(vyxl_engine_kind_t engine_kind);
    ~engine_t();
    engine_t(const engine_t &) = delete;
    engine_t &operator=(const engine_t &) = delete;

    operator vyxl_engine_t() const { return engine_; }

private:
    vyxl_engine_t engine_ = nullptr;
};

// Owns one library stream; a CPU stream runs on the test thread pool.
struct stream_t {
    explicit stream_t(vyxl_engine_t engine);
    ~stream_t();
    stream_t(const stream_t &) = delete;
    stream_t &operator=(const stream_t &) = delete;

    operator vyxl_stream_t() const { return stream_; }

private:
    vyxl_stream_t stream_ = nullptr;
};

// The process-wide engine of kind engine_tgt_kind, built on first use.
const engine_t &get_test_engine();

void execute_unmap_args(
        const args_t &args, std::vector<vyxl_exec_arg_t> &vyxl_args);
void execute_map_args(const args_t &args);

// Runs the primitive once and waits; in correctness mode then checks the
// zero padding of every argument. OK or the check's status.
int execute_and_wait(vyxl_primitive_t prim, const args_t &args);

// Times the primitive in performance mode; OK at once otherwise.
int measure_perf(vyxmark_timer_t &t, vyxl_primitive_t prim, args_t &args);
int measure_perf_individual(vyxmark_timer_t &t, vyxl_stream_t stream,
        vyxl_primitive_t prim, std::vector<vyxl_exec_arg_t> &vyxl_args);
int measure_perf_aggregate(vyxmark_timer_t &t, vyxl_stream_t stream,
        vyxl_primitive_t prim, std::vector<vyxl_exec_arg_t> &vyxl_args);

// OK when the padded area of a blocked memory holds zeros; otherwise
// prints the offending elements and FAIL.
int check_zero_padding(const vyx_mem_t &mem, int arg);

// Marks the problem skipped when the target cannot run one of the data
// types for that direction.
void check_known_skipped_case_common(
        const std::vector<vyxl_data_type_t> &dts, dir_t dir, res_t *res);

// Memories carrying run-time output scales and zero points; left alone
// unless the attribute asks for them.
void maybe_prepare_runtime_scales(vyx_mem_t &scales_m, const attr_t &attr,
        int64_t scale_cnt, const float *scales);
void maybe_prepare_runtime_zero_points(vyx_mem_t &zero_points_m,
        const attr_t &attr, int arg, int64_t count,
        const int32_t *zero_points);
void maybe_prepare_runtime_zero_points(
        vyx_mem_t &zero_points_m, const attr_t &attr, int arg);

namespace exec_detail {

// Type name of T as the compiler spells it ("const conv::prb_t").
template <typename T>
std::string type_name() {
    const std::string f = __PRETTY_FUNCTION__;
    const std::string key = "T = ";
    const size_t b = f.find(key);
    if (b == std::string::npos) return "prb_t";
    const size_t start = b + key.size();
    size_t end = f.find_first_of(";]", start);
    if (end == std::string::npos) end = f.size();
    return f.substr(start, end - start);
}

template <typename prb_t>
std::string init_prim_sig() {
    const std::string prb = type_name<prb_t>();
    return "int init_prim(vyxl_primitive_t *, const func_t &, prb_t *, "
           "res_t *, dir_t, const_vyxl_primitive_desc_t) [func_t = int "
           "(vyxl_engine *, "
            + prb + " *, vyxl_primitive_desc *&, res_t *, dir_t, const "
                    "vyxl_primitive_desc *), prb_t = "
            + prb + "]";
}

// Creates a primitive from pd and destroys pd; FAIL after the library error
// line, with whatever was made released.
template <typename prb_t>
int create_and_release_pd(vyxl_primitive_t &prim, vyxl_primitive_desc_t pd,
        int create_line, int destroy_line) {
    const std::string sig = init_prim_sig<prb_t>();
    vyxl_primitive_t return_prim = nullptr;
    const vyxl_status_t create_status = vyxl_primitive_create(&return_prim, pd);
    if (create_status != vyxl_success) {
        vyxl_primitive_desc_destroy(pd);
        return library_check(sig.c_str(), create_line,
                "vyxl_primitive_create(&return_prim, pd)", create_status);
    }
    const vyxl_status_t destroy_status = vyxl_primitive_desc_destroy(pd);
    if (destroy_status != vyxl_success) {
        vyxl_primitive_destroy(return_prim);
        return library_check(sig.c_str(), destroy_line,
                "vyxl_primitive_desc_destroy(pd)", destroy_status);
    }
    prim = return_prim;
    return OK;
}

} // namespace exec_detail

// Creates the primitive of a problem through the driver's init_pd: once on
// an engine of its own (thrown away), then on the test engine. OK without
// a primitive when init_pd left the problem skipped or unimplemented.
template <typename func_t, typename prb_t>
int init_prim(vyxl_primitive_t *prim, const func_t &init_pd, prb_t *prb,
        res_t *res, dir_t dir = FWD_D,
        const_vyxl_primitive_desc_t hint = nullptr) {
    auto declined = [&] {
        return res->state == SKIPPED || res->state == UNIMPLEMENTED;
    };

    {
        engine_t engine(engine_tgt_kind);
        vyxl_primitive_desc_t pd = nullptr;
        const int status = init_pd(engine, prb, pd, res, dir, hint);
        if (status != OK) return status;
        if (declined()) return OK;

        vyxl_primitive_t return_prim = nullptr;
        if (exec_detail::create_and_release_pd<prb_t>(return_prim, pd, 279, 280)
                != OK)
            return FAIL;
        const vyxl_status_t destroy_status = vyxl_primitive_destroy(return_prim);
        if (destroy_status != vyxl_success)
            return library_check(exec_detail::init_prim_sig<prb_t>().c_str(),
                    281, "vyxl_primitive_destroy(return_prim)",
                    destroy_status);
    }

    vyxl_primitive_desc_t pd = nullptr;
    const int status = init_pd(get_test_engine(), prb, pd, res, dir, hint);
    if (status != OK) return status;
    if (declined()) return OK;

    vyxl_primitive_t return_prim = nullptr;
    if (exec_detail::create_and_release_pd<prb_t>(return_prim, pd, 290, 291)
            != OK)
        return FAIL;
    *prim = return_prim;
    return OK;
}

#endif
