// The shared driver loop's attribute block and tag names.
#include "core/driver_loop.hpp"

#include "core/converters.hpp"
#include "core/vocabulary.hpp"

namespace driver_loop {

// Expands the attribute lists of a driver's settings into finished attributes, and offers small
// helpers that merge in the legacy attribute and normalise a tag's text.
std::vector<attr_t> attr_combinations(const base_settings_t &s) {
    std::vector<attr_t> attrs;
    // The result is as long as the product of the list lengths, with the scratchpad mode varying
    // fastest. An empty list yields no attributes.
    for_each_combination(
            [&](const attr_t::scale_t &oscale,
                    const attr_t::arg_scales_t &scales,
                    const attr_t::zero_points_t &zero_points,
                    const attr_t::post_ops_t &post_ops,
                    vyxl_scratchpad_mode_t scratchpad_mode) {
                attr_t attr;
                attr.oscale = oscale;
                attr.scales = scales;
                attr.zero_points = zero_points;
                attr.post_ops = post_ops;
                attr.scratchpad_mode = scratchpad_mode;
                attrs.push_back(attr);
            },
            s.oscale, s.attr_scales, s.zero_points, s.post_ops,
            s.scratchpad_mode);
    return attrs;
}

// attr arrives by value, so the merge leaves the caller's attribute as it was.
attr_t with_legacy_attr(attr_t attr, const attr_t &legacy) {
    handle_legacy_attr(attr, legacy);
    return attr;
}

} // namespace driver_loop

std::string tag_name(const std::string &tag, int ndims) {
    return fmt_tag2str(convert_tag(tag, ndims));
}
