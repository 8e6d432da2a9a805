"""quillmere2.gpu.mode_mixer: the effect blend library (its GLSL text), run
through the add-on's pass runner on a row of colours, one row per mode."""
import numpy as np

from ._common import left_out

COLUMNS = 40

# One texel of the source and of the backdrop per column, read by column.
LIBRARY_PASS = """
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  int row = p.y;
  vec4 s = texelFetch(source_tex, ivec2(p.x, 0), 0);
  vec4 b = texelFetch(backdrop_tex, ivec2(p.x, 0), 0);
  FragColor = %s;
}
"""


def _colours(seed):
    """(1, COLUMNS, 4) colours: plain, bright (beyond 1), transparent ones."""
    rng = np.random.default_rng(seed)
    c = rng.uniform(0.0, 1.0, (1, COLUMNS, 4))
    c[0, :6, :3] = rng.uniform(1.0, 3.0, (6, 3))
    c[0, 6:10, :3] = rng.uniform(-0.2, 0.0, (4, 3))
    c[0, 10:14, 3] = 0.0
    c[0, 14:16, 3] = 1.0
    return c.astype(np.float32)


def _run(name, expression, rows, kinds=None, values=None):
    def run():
        from coverage_harness import read, texture
        from quillmere2.gpu import coverage_fields as cf, effects
        target = cf.Surface(COLUMNS, rows, "RGBA32F")
        effects.pass_draw(name, target, LIBRARY_PASS % expression,
                          {"source_tex": texture(_colours(1)), "backdrop_tex": texture(_colours(2))},
                          kinds or {}, values or {})
        return read(target)
    return run


DRAWS = {
    # rows -1 .. 28: every mode, and ids outside the table (composited as Normal)
    "over, every mode": _run("job_over", "over(s, b, row - 1)", 30),
    "fx_blend on display values, every mode": _run("job_blend", "vec4(fx_blend(row, b.rgb, s.rgb), 1.0)", 27),
    "mix_pm, enc, dec, noise, sample_zero": _run(
        "job_helpers",
        "row == 0 ? mix_pm(s, b, k) : row == 1 ? vec4(enc(s.rgb), 1.0) : row == 2 ? vec4(dec(s.rgb), 1.0)"
        " : row == 3 ? vec4(fx_noise(p), fx_noise(p - ivec2(7, 5)), 0.0, 0.0)"
        " : sample_zero(source_tex, vec2(float(p.x) / 20.0 - 0.5, 0.5))",
        5, {"k": "FLOAT"}, {"k": 0.3}),
}

TESTS = {
    "tests/gpu/test_mode_mixer.py": left_out(),
}
