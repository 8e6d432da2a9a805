/* One adjustment layer over the composite so far (`backdrop`, straight alpha,
 * linear), limited by its opacity, its mask and its clipping base. Tonal
 * modes keep each pixel's alpha; the effect-texture and blur modes mix
 * premultiplied in display encoding and may spread alpha. */

const int QM_CURVES = 0;
const int QM_HSV = 1;
const int QM_VIBRANCE = 2;
const int QM_EFFECT = 3;
const int QM_BLUR = 4;
const int QM_VIGNETTE = 5;
const int QM_LUT_1D = 6;
const int QM_LUT_3D = 7;
const int QM_EXPOSURE = 8;
const int QM_FIND_EDGES = 9;

const vec3 QM_LUMA = vec3(0.2126, 0.7152, 0.0722);

/* Display encoding for the layered-file paths; the thresholds take the power
 * branch at exactly 0.0031308 and 0.04045. */
vec3 psd_srgb(vec3 c)
{
  vec3 low = c * 12.92;
  vec3 high = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThan(c, vec3(0.0031308)));
}

vec3 psd_linear(vec3 c)
{
  vec3 low = c / 12.92;
  vec3 high = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(high, low, lessThan(c, vec3(0.04045)));
}

/* Hexcone HSV, hue as a fraction of a turn in [0, 1). */
vec3 rgb2hsv(vec3 c)
{
  vec4 k = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 pq = mix(vec4(c.bg, k.wz), vec4(c.gb, k.xy), step(c.b, c.g));
  vec4 q = mix(vec4(pq.xyw, c.r), vec4(c.r, pq.yzx), step(pq.x, c.r));
  float d = q.x - min(q.w, q.y);
  float e = 1.0e-10;
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

vec3 hsv2rgb(vec3 c)
{
  vec4 k = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 pq = abs(fract(c.xxx + k.xyz) * 6.0 - k.www);
  return c.z * mix(k.xxx, clamp(pq - k.xxx, 0.0, 1.0), c.y);
}

float qm_mask_value(vec4 m)
{
  return dot(m.rgb, QM_LUMA) * m.a;
}

/* Display-encoded luma of a backdrop texel over white. */
float qm_edge_luma(ivec2 pixel)
{
  ivec2 last = textureSize(backdrop, 0) - 1;
  vec4 t = texelFetch(backdrop, clamp(pixel, ivec2(0), last), 0);
  float l = dot(clamp(psd_srgb(max(t.rgb, vec3(0.0))), 0.0, 1.0), QM_LUMA);
  float a = clamp(t.a, 0.0, 1.0);
  return 1.0 * (1.0 - a) + l * a;
}

/* Sobel operator with taps r pixels apart (y counted upwards); edges are dark
 * on white unless inverted. */
vec3 qm_find_edges()
{
  ivec2 at = ivec2(floor(gl_FragCoord.xy));
  int r = int(max(1.0, round(adjust_params.y)));
  float e00 = qm_edge_luma(at + ivec2(-r, -r));
  float e10 = qm_edge_luma(at + ivec2(0, -r));
  float e20 = qm_edge_luma(at + ivec2(r, -r));
  float e01 = qm_edge_luma(at + ivec2(-r, 0));
  float e21 = qm_edge_luma(at + ivec2(r, 0));
  float e02 = qm_edge_luma(at + ivec2(-r, r));
  float e12 = qm_edge_luma(at + ivec2(0, r));
  float e22 = qm_edge_luma(at + ivec2(r, r));
  float gx = -e00 + e20 - 2.0 * e01 + 2.0 * e21 - e02 + e22;
  float gy = -e00 - 2.0 * e10 - e20 + e02 + 2.0 * e12 + e22;
  float value = 1.0 - clamp(length(vec2(gx, gy)) * 0.25 * adjust_params.x, 0.0, 1.0);
  if (adjust_params.z > 0.5) {
    value = 1.0 - value;
  }
  return psd_linear(vec3(value));
}

/* Whether a LUT size is a positive finite number, tested on the bits so that
 * NaN cannot slip through a folded comparison. */
bool qm_lut_size_usable(float n)
{
  int bits = floatBitsToInt(n);
  return bits > 0 && bits < 0x7f800000;
}

/* Entry t of an N-entry LUT, at texel centres. */
vec3 qm_lut_coord(vec3 c, float n)
{
  return (clamp(psd_srgb(c), 0.0, 1.0) * (n - 1.0) + 0.5) / n;
}

/* 4x4 ordered dither, rows counted from the top of an image `height` pixels
 * high. */
float qm_dither(ivec2 pixel, float height, float amplitude)
{
  const int bayer[16] = int[16](0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5);
  int row = int(height) - 1 - pixel.y;
  return ((float(bayer[(row & 3) * 4 + (pixel.x & 3)]) + 0.5) / 16.0 - 0.5) * amplitude;
}

void main()
{
  vec4 p = adjust_params;
  vec4 dst = texture(backdrop, uv);
  bool lut_mode = adjust_mode == QM_LUT_1D || adjust_mode == QM_LUT_3D;
  if (lut_mode && !qm_lut_size_usable(p.x)) {
    /* A LUT without entries cannot be indexed: leave the pixel as it is. */
    FragColor = dst;
    return;
  }

  vec3 c = clamp(dst.rgb, 0.0, 1.0);
  vec3 outc = c;
  vec4 blurred = dst;

  switch (adjust_mode) {
    case QM_CURVES: {
      vec3 t = c * (255.0 / 256.0) + 0.5 / 256.0;
      outc = vec3(texture(lut_tex, vec2(t.r, 0.5)).r,
                  texture(lut_tex, vec2(t.g, 0.5)).g,
                  texture(lut_tex, vec2(t.b, 0.5)).b);
      break;
    }
    case QM_HSV: {
      vec3 hsv = rgb2hsv(c);
      hsv.x = fract(hsv.x + hsv_shift.x);
      hsv.y = clamp(hsv.y * hsv_shift.y, 0.0, 1.0);
      hsv.z = clamp(hsv.z * hsv_shift.z, 0.0, 1.0);
      outc = hsv2rgb(hsv);
      break;
    }
    case QM_VIBRANCE: {
      vec3 hsv = rgb2hsv(c);
      hsv.y = clamp(hsv.y * (1.0 + p.x * (1.0 - hsv.y)), 0.0, 1.0);
      outc = hsv2rgb(hsv);
      break;
    }
    case QM_EFFECT:
      blurred = texture(effect_tex, uv);
      outc = blurred.rgb;
      break;
    case QM_BLUR:
      blurred = qm_blur(backdrop, uv, p.yz / vec2(textureSize(backdrop, 0)), p.x, false);
      outc = blurred.rgb;
      break;
    case QM_VIGNETTE: {
      float dist = length((uv - 0.5) * 2.0);
      float edge = smoothstep(p.y, p.y + max(p.z, 0.001), dist);
      outc = clamp(c * (1.0 - p.x * edge), 0.0, 1.0);
      break;
    }
    case QM_LUT_1D: {
      vec3 t = qm_lut_coord(c, p.x);
      outc = vec3(texture(lut_tex, vec2(t.r, 0.5)).r,
                  texture(lut_tex, vec2(t.g, 0.5)).g,
                  texture(lut_tex, vec2(t.b, 0.5)).b);
      break;
    }
    case QM_LUT_3D:
      outc = texture(psd_cube, qm_lut_coord(c, p.x)).rgb;
      break;
    case QM_EXPOSURE:
      outc = pow(max(dst.rgb * exp2(p.x) + p.y, vec3(0.0)), vec3(1.0 / max(p.z, 0.001)));
      break;
    case QM_FIND_EDGES:
      outc = qm_find_edges();
      break;
    default:
      break;
  }

  if (lut_mode && p.w > 0.0) {
    float noise = qm_dither(ivec2(floor(gl_FragCoord.xy)), p.z, p.w);
    outc = clamp(outc + noise, 0.0, 1.0);
  }

  float amt = opacity;
  if (use_mask != 0) {
    float mv = qm_mask_value(texture(mask_tex, uv));
    if (invert_mask != 0) {
      mv = 1.0 - mv;
    }
    amt *= mv;
  }
  if (use_clip != 0) {
    /* Reach only as far as the clipping base's own coverage. */
    vec3 h = vec3(uv, 1.0);
    vec2 cuv = vec2(dot(clip0.xyz, h), dot(clip1.xyz, h));
    bool inside = cuv.x >= 0.0 && cuv.x <= 1.0 && cuv.y >= 0.0 && cuv.y <= 1.0;
    float ca = inside ? texture(clip_tex, cuv).a * clip_opacity : 0.0;
    if (clip_use_mask != 0) {
      float cmv = qm_mask_value(texture(clip_mask_tex, cuv));
      if (clip_invert_mask != 0) {
        cmv = 1.0 - cmv;
      }
      ca *= cmv;
    }
    amt *= ca;
  }

  if (adjust_mode == QM_EFFECT || adjust_mode == QM_BLUR) {
    float alpha = mix(dst.a, blurred.a, amt);
    vec3 premult = mix(psd_srgb(dst.rgb) * dst.a, psd_srgb(blurred.rgb) * blurred.a, amt);
    FragColor = vec4(alpha > 1e-8 ? psd_linear(premult / alpha) : vec3(0.0), alpha);
    return;
  }

  if (dst.a < 1e-6) {
    amt = 0.0;
  }
  vec3 color = lut_mode ? psd_linear(mix(psd_srgb(c), outc, amt)) : mix(dst.rgb, outc, amt);
  FragColor = vec4(color, dst.a);
}
