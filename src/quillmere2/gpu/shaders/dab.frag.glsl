/* Stamps up to 64 round dabs into a stroke buffer: premultiplied brush colour
 * with the stroke's coverage in alpha. Dab record i of `stamps` is
 * values[2i] = (centre x, centre y, radius, flow) and values[2i + 1].x =
 * density, in window pixels of the target (pixel centres at +0.5). */

const int QM_MAX_DABS = 64;

/* Falloff kinds. */
const int QM_SMOOTH = 0;
const int QM_SPHERE = 1;
const int QM_ROOT = 2;
const int QM_SHARP = 3;
const int QM_LINEAR = 4;
const int QM_INVERSE_SQUARE = 5;
const int QM_CONSTANT = 6;
const int QM_SOFT = 7;

/* The smallest radius stamped: below half a pixel the tip would divide by
 * (nearly) zero. */
const float QM_MIN_RADIUS = 0.5;

/* The narrowest rim ramp of the hard disc, in units of the radius: the
 * smallest normal float, so the ramp's division stays defined at any radius. */
const float QM_MIN_RIM = 1.17549435e-38;

/* NaN test on the bits, which no fast-math folding can drop. */
bool qm_is_nan(float x)
{
  return (floatBitsToUint(x) & 0x7fffffffu) > 0x7f800000u;
}

/* f(t) for t from 0 at the rim to 1 in the core; unknown kinds give 1. */
float falloff_curve(int kind, float t)
{
  switch (kind) {
    case QM_SMOOTH: return t * t * (3.0 - 2.0 * t);
    case QM_SPHERE: return sqrt(max(0.0, 2.0 * t - t * t));
    case QM_ROOT: return sqrt(t);
    case QM_SHARP: return t * t;
    case QM_LINEAR: return t;
    case QM_INVERSE_SQUARE: return 1.0 - (1.0 - t) * (1.0 - t);
    default: return 1.0;
  }
}

/* Coverage of the tip at offset o from a dab centre, radius r >= 0.5. */
float tip_coverage(vec2 o, float r)
{
  /* Scaled before the length is taken, so no square overflows at any radius. */
  float n = length(o / r);
  if (falloff == QM_CONSTANT || hardness >= 0.999) {
    /* Hard disc: full out to r - 0.5 pixels, empty from r + 0.5, i.e.
     * 1 - smoothstep(1 - edge, 1 + edge, n) with edge = 0.5 / r. Written out
     * with the ramp's width kept above 0: beyond about 2^23 pixels the two
     * edges meet in single precision, where smoothstep is undefined. */
    float edge = 0.5 / r;
    float s = clamp((n - (1.0 - edge)) / max(2.0 * edge, QM_MIN_RIM), 0.0, 1.0);
    return 1.0 - s * s * (3.0 - 2.0 * s);
  }
  float t = clamp((1.0 - n) / max(1.0 - hardness, 0.0001), 0.0, 1.0);
  if (falloff == QM_SOFT) {
    /* A Gaussian pulled down to zero at the rim, so no cut-off ring shows. */
    float d = 1.0 - t;
    return max(0.0, (exp(-4.0 * d * d) - exp(-4.0)) / (1.0 - exp(-4.0)));
  }
  return falloff_curve(falloff, t);
}

/* 1 - base^density with the base clamped at 0. A density of 0 (or below)
 * deposits nothing; testing it here also keeps pow(0, 0), which GLSL leaves
 * undefined, out of the program. A base of 1 (no coverage) deposits nothing
 * for any density: GLSL's pow(1, inf) is NaN, not 1. */
float qm_deposit(float base, float density)
{
  return density > 0.0 && base < 1.0 ? 1.0 - pow(max(0.0, base), density) : 0.0;
}

void main()
{
  vec2 p = gl_FragCoord.xy;
  vec4 previous = texelFetch(prev_tex, ivec2(floor(p)), 0);
  if (copy_only != 0) {
    FragColor = previous;
    return;
  }

  float w = 1.0;
  if (selection_enabled != 0) {
    vec3 ph = vec3(p, 1.0);
    vec2 suv = vec2(dot(selection_row0, ph), dot(selection_row1, ph));
    bool in_selection = suv.x >= 0.0 && suv.x < 1.0 && suv.y >= 0.0 && suv.y < 1.0;
    w = in_selection ? texture(selection_tex, suv).r : 0.0;
    /* Weights count as the CPU stroke buffer counts them: a pixel whose
     * weight is not above 0 (NaN included) keeps what it holds, and a weight
     * above 1 counts as 1, so the stored alpha stays within 0 to 1. */
    if (qm_is_nan(w) || w <= 0.0) {
      FragColor = previous;
      return;
    }
    w = min(w, 1.0);
  }

  /* The stored alpha without the selection weight. */
  float a = previous.a / w;
  float ceiling_alpha = brush_color.a;
  int n_dabs = clamp(count, 0, QM_MAX_DABS);
  for (int i = 0; i < n_dabs; ++i) {
    vec4 record = stamps.values[2 * i];
    float density = stamps.values[2 * i + 1].x;
    /* A record with a centre, flow or density that is not a number stamps
     * nothing rather than spreading NaN through the buffer. */
    if (qm_is_nan(record.x) || qm_is_nan(record.y) || qm_is_nan(record.w) || qm_is_nan(density)) {
      continue;
    }
    float r = record.z;
    if (qm_is_nan(r) || r < QM_MIN_RADIUS) {
      r = QM_MIN_RADIUS;
    }
    vec2 q = p - record.xy;
    if (abs(q.x) > r + 1.0 || abs(q.y) > r + 1.0) {
      continue;
    }
    float coverage = 0.25 * (tip_coverage(q + vec2(-0.25, -0.25), r) +
                             tip_coverage(q + vec2(0.25, -0.25), r) +
                             tip_coverage(q + vec2(-0.25, 0.25), r) +
                             tip_coverage(q + vec2(0.25, 0.25), r));
    float ceiling = clamp(record.w * ceiling_alpha, 0.0, 1.0);
    if (buildup != 0) {
      a += qm_deposit(1.0 - coverage * ceiling, density) * (1.0 - a);
    }
    else {
      a += qm_deposit(1.0 - coverage, density) * max(0.0, ceiling - a);
    }
  }
  a *= w;
  FragColor = vec4(brush_color.rgb * a, a);
}
