/* One layer over the composite so far (`backdrop`), blended in display
 * encoding unless the layer holds data. Inputs and output are straight alpha;
 * the stroke buffer is premultiplied. */

/* Bits of `qm_flags`: eight switches share one int to keep the push constants
 * within 128 bytes. */
const int QM_USE_MASK = 1;
const int QM_INVERT_MASK = 2;
const int QM_HAS_STROKE = 4;
const int QM_STROKE_ERASE = 8;
const int QM_STROKE_ON_MASK = 16;
const int QM_USE_CLIP = 32;
const int QM_CLIP_USE_MASK = 64;
const int QM_CLIP_INVERT_MASK = 128;

/* Blend numbers, in the order of the host's blend names. */
const int QM_NORMAL = 0;
const int QM_MULTIPLY = 1;
const int QM_SCREEN = 2;
const int QM_OVERLAY = 3;
const int QM_SOFT_LIGHT = 4;
const int QM_HARD_LIGHT = 5;
const int QM_ADD = 6;
const int QM_SUBTRACT = 7;
const int QM_DIFFERENCE = 8;
const int QM_DARKEN = 9;
const int QM_LIGHTEN = 10;

/* Rec. 709 luma of a mask texel's colour times its alpha. */
float qm_mask_value(vec4 m)
{
  return dot(m.rgb, vec3(0.2126, 0.7152, 0.0722)) * m.a;
}

/* 1 inside the unit square, both ends included, else 0. */
float qm_inside(vec2 p)
{
  return (p.x >= 0.0 && p.x <= 1.0 && p.y >= 0.0 && p.y <= 1.0) ? 1.0 : 0.0;
}

/* Bilinear sample on premultiplied texels, so fully transparent texels lend no
 * colour to their neighbours; returns straight alpha. */
vec4 qm_sample_vector(sampler2D source, vec2 p)
{
  ivec2 size = textureSize(source, 0);
  ivec2 last = size - 1;
  vec2 at = p * vec2(size) - 0.5;
  vec2 f = fract(at);
  ivec2 low = ivec2(floor(at));
  ivec2 high = low + 1;
  vec4 t00 = texelFetch(source, clamp(ivec2(low.x, low.y), ivec2(0), last), 0);
  vec4 t10 = texelFetch(source, clamp(ivec2(high.x, low.y), ivec2(0), last), 0);
  vec4 t01 = texelFetch(source, clamp(ivec2(low.x, high.y), ivec2(0), last), 0);
  vec4 t11 = texelFetch(source, clamp(ivec2(high.x, high.y), ivec2(0), last), 0);
  t00.rgb *= t00.a;
  t10.rgb *= t10.a;
  t01.rgb *= t01.a;
  t11.rgb *= t11.a;
  vec4 m = mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
  vec3 rgb = m.a > 1e-8 ? m.rgb / m.a : vec3(0.0);
  return vec4(rgb, m.a);
}

float qm_soft_light(float cd, float cs)
{
  if (cs <= 0.5) {
    return cd - (1.0 - 2.0 * cs) * cd * (1.0 - cd);
  }
  float d = cd <= 0.25 ? ((16.0 * cd - 12.0) * cd + 4.0) * cd : sqrt(cd);
  return cd + (2.0 * cs - 1.0) * (d - cd);
}

/* B(cd, cs) per channel; an unknown number blends as NORMAL. */
vec3 blend_rgb(int mode, vec3 cd, vec3 cs)
{
  vec3 multiply = cd * cs;
  vec3 screen = cd + cs - cd * cs;
  switch (mode) {
    case QM_MULTIPLY: return multiply;
    case QM_SCREEN: return screen;
    case QM_OVERLAY: return mix(1.0 - 2.0 * (1.0 - cd) * (1.0 - cs), 2.0 * multiply, lessThan(cd, vec3(0.5)));
    case QM_SOFT_LIGHT: return vec3(qm_soft_light(cd.r, cs.r), qm_soft_light(cd.g, cs.g), qm_soft_light(cd.b, cs.b));
    case QM_HARD_LIGHT: return mix(1.0 - 2.0 * (1.0 - cd) * (1.0 - cs), 2.0 * multiply, lessThan(cs, vec3(0.5)));
    case QM_ADD: return clamp(cd + cs, 0.0, 1.0);
    case QM_SUBTRACT: return clamp(cd - cs, 0.0, 1.0);
    case QM_DIFFERENCE: return abs(cd - cs);
    case QM_DARKEN: return min(cd, cs);
    case QM_LIGHTEN: return max(cd, cs);
    default: return cs;
  }
}

void main()
{
  bool use_mask = (qm_flags & QM_USE_MASK) != 0;
  bool invert_mask = (qm_flags & QM_INVERT_MASK) != 0;
  bool has_stroke = (qm_flags & QM_HAS_STROKE) != 0;
  bool stroke_erase = (qm_flags & QM_STROKE_ERASE) != 0;
  bool stroke_on_mask = (qm_flags & QM_STROKE_ON_MASK) != 0;
  bool use_clip = (qm_flags & QM_USE_CLIP) != 0;
  bool clip_use_mask = (qm_flags & QM_CLIP_USE_MASK) != 0;
  bool clip_invert_mask = (qm_flags & QM_CLIP_INVERT_MASK) != 0;

  vec4 dst = texture(backdrop, uv);
  vec3 h = vec3(uv, 1.0);
  vec2 luv = vec2(dot(xform0.xyz, h), dot(xform1.xyz, h));
  float inside = qm_inside(luv);

  vec4 lay = vector_mode != 0 ? qm_sample_vector(layer_tex, luv) : texture(layer_tex, luv);
  vec3 lp = lay.rgb * lay.a;
  float la = lay.a;

  /* Live stroke on the layer: the merge program's erase and paint steps. */
  if (has_stroke && !stroke_on_mask) {
    vec4 st = texture(stroke_tex, luv) * stroke_opacity;
    if (stroke_erase) {
      lp *= 1.0 - st.a;
      la *= 1.0 - st.a;
    }
    else {
      vec4 painted = qm_paint_over(lay, st);
      la = painted.a;
      lp = painted.rgb * la;
    }
  }

  vec3 lc = la > 1e-6 ? lp / la : vec3(0.0);
  float sa = la * opacity * inside;

  if (use_mask) {
    float mv = qm_mask_value(texture(mask_tex, luv));
    if (has_stroke && stroke_on_mask) {
      /* The stroke is premultiplied, so the luma of its colour is already
       * weighted by its alpha: source-over straight into the mask value. */
      vec4 st = texture(stroke_tex, luv) * stroke_opacity;
      float sv = dot(st.rgb, vec3(0.2126, 0.7152, 0.0722));
      mv = sv + mv * (1.0 - st.a);
    }
    if (invert_mask) {
      mv = 1.0 - mv;
    }
    sa *= mv;
  }

  if (use_clip) {
    /* The visible part of the clipping base: its alpha, its own opacity and
     * its own mask, sampled through its own rows. */
    vec2 cuv = vec2(dot(clip0.xyz, h), dot(clip1.xyz, h));
    float ca = texture(clip_tex, cuv).a * qm_inside(cuv) * clip_opacity;
    if (clip_use_mask) {
      float cmv = qm_mask_value(texture(clip_mask_tex, cuv));
      if (clip_invert_mask) {
        cmv = 1.0 - cmv;
      }
      ca *= cmv;
    }
    sa *= ca;
  }

  float da = dst.a;
  vec3 dc = data_mode != 0 ? dst.rgb : qm_to_srgb(dst.rgb);
  vec3 cs = data_mode != 0 ? lc : qm_to_srgb(lc);
  vec3 mixed = (1.0 - da) * cs + da * blend_rgb(blend_mode, dc, cs);

  float out_a = sa + da * (1.0 - sa);
  vec3 num = sa * mixed + da * (1.0 - sa) * dc;
  vec3 out_rgb = out_a > 1e-6 ? num / out_a : vec3(0.0);

  FragColor = vec4(data_mode != 0 ? out_rgb : qm_to_linear(out_rgb), clamp(out_a, 0.0, 1.0));
}
