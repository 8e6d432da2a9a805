// Resource declarations of the five drawing programs, as plain data. The host
// writes the GLSL declarations from these ahead of each stage text, so the
// texts themselves declare nothing. Slots are explicit, and push constants are
// listed in their layout order.
#pragma once

#include <cstddef>

namespace qm::shaders {

struct Slot {
    int slot;
    const char* type;
    const char* name;
};

struct PushConstant {
    const char* type;
    const char* name;
};

template <typename T>
struct List {
    const T* items;
    std::size_t size;
    template <std::size_t N>
    constexpr List(const T (&array)[N]) : items(array), size(N) {}
    constexpr const T* begin() const { return items; }
    constexpr const T* end() const { return items + size; }
};

struct ProgramDecl {
    const char* interface;  // stage interface carrying the smooth VEC2 `uv`, or nullptr
    List<Slot> vertex_in;
    List<Slot> samplers;
    List<PushConstant> push_constants;
    bool stamp_block;  // the dab program's `BrushStamps stamps` uniform buffer
};

// The uniform block of up to 64 dab records, two vec4 each.
inline constexpr const char* kStampTypedef = "struct BrushStamps { vec4 values[128]; };";
inline constexpr const char* kStampType = "BrushStamps";
inline constexpr const char* kStampBlock = "stamps";

// Layer composite: one layer over the composite so far.
inline constexpr Slot kCompositeVertexIn[] = {{0, "VEC2", "pos"}};
inline constexpr Slot kCompositeSamplers[] = {
    {0, "FLOAT_2D", "backdrop"}, {1, "FLOAT_2D", "layer_tex"},  {2, "FLOAT_2D", "mask_tex"},
    {3, "FLOAT_2D", "stroke_tex"}, {4, "FLOAT_2D", "clip_tex"}, {5, "FLOAT_2D", "clip_mask_tex"}};
// 104 bytes: the eight switches share `qm_flags` to stay within 128.
inline constexpr PushConstant kCompositePushConstants[] = {
    {"VEC4", "xform0"},     {"VEC4", "xform1"},    {"FLOAT", "opacity"},
    {"FLOAT", "stroke_opacity"}, {"INT", "blend_mode"}, {"INT", "data_mode"},
    {"INT", "vector_mode"}, {"VEC4", "clip0"},     {"VEC4", "clip1"},
    {"FLOAT", "clip_opacity"}, {"INT", "qm_flags"}};
inline constexpr ProgramDecl kComposite{"qm_comp_iface", kCompositeVertexIn, kCompositeSamplers,
                                        kCompositePushConstants, false};

// Brush dab stamp: up to 64 dabs per pass; no stage interface.
inline constexpr Slot kDabVertexIn[] = {{0, "VEC2", "pos"}};
inline constexpr Slot kDabSamplers[] = {{0, "FLOAT_2D", "prev_tex"},
                                        {1, "FLOAT_2D", "selection_tex"}};
inline constexpr PushConstant kDabPushConstants[] = {
    {"VEC4", "brush_color"}, {"VEC4", "rect"},   {"FLOAT", "hardness"},
    {"INT", "falloff"},      {"INT", "buildup"}, {"INT", "copy_only"},
    {"INT", "count"},        {"INT", "selection_enabled"},
    {"VEC3", "selection_row0"}, {"VEC3", "selection_row1"}};
inline constexpr ProgramDecl kDab{nullptr, kDabVertexIn, kDabSamplers, kDabPushConstants, true};

// Stroke merge: a finished stroke buffer into a layer or a mask.
inline constexpr Slot kMergeVertexIn[] = {{0, "VEC2", "pos"}};
inline constexpr Slot kMergeSamplers[] = {{0, "FLOAT_2D", "layer_tex"},
                                          {1, "FLOAT_2D", "stroke_tex"}};
inline constexpr PushConstant kMergePushConstants[] = {
    {"FLOAT", "stroke_opacity"}, {"INT", "stroke_erase"}, {"INT", "stroke_on_mask"}};
inline constexpr ProgramDecl kMerge{"qm_merge_iface", kMergeVertexIn, kMergeSamplers,
                                    kMergePushConstants, false};

// Adjustment layer over the composite so far.
inline constexpr Slot kAdjustVertexIn[] = {{0, "VEC2", "pos"}};
inline constexpr Slot kAdjustSamplers[] = {
    {0, "FLOAT_2D", "backdrop"},      {1, "FLOAT_2D", "lut_tex"},    {2, "FLOAT_2D", "mask_tex"},
    {3, "FLOAT_2D", "clip_tex"},      {4, "FLOAT_2D", "clip_mask_tex"},
    {5, "FLOAT_2D", "effect_tex"},    {6, "FLOAT_3D", "psd_cube"}};
inline constexpr PushConstant kAdjustPushConstants[] = {
    {"VEC4", "adjust_params"}, {"VEC4", "hsv_shift"},    {"VEC4", "clip0"},
    {"VEC4", "clip1"},         {"FLOAT", "opacity"},     {"INT", "adjust_mode"},
    {"INT", "use_mask"},       {"INT", "invert_mask"},   {"INT", "use_clip"},
    {"FLOAT", "clip_opacity"}, {"INT", "clip_use_mask"}, {"INT", "clip_invert_mask"}};
inline constexpr ProgramDecl kAdjust{"qm_adj_iface", kAdjustVertexIn, kAdjustSamplers,
                                     kAdjustPushConstants, false};

// Checkerboard display blit of the live composite.
inline constexpr Slot kDisplayVertexIn[] = {{0, "VEC2", "pos"}, {1, "VEC2", "texco"}};
inline constexpr Slot kDisplaySamplers[] = {{0, "FLOAT_2D", "image"}};
inline constexpr PushConstant kDisplayPushConstants[] = {
    {"VEC3", "checker_primary"}, {"VEC3", "checker_secondary"}, {"FLOAT", "checker_size"},
    {"MAT4", "ModelViewProjectionMatrix"}};
inline constexpr ProgramDecl kDisplay{"qm_disp_iface", kDisplayVertexIn, kDisplaySamplers,
                                      kDisplayPushConstants, false};

}  // namespace qm::shaders
