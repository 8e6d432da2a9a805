// The red channel of the image at the position the rows give the pixel
// centre, inside the half-open unit square only, optionally inverted.
void main()
{
  vec3 p = vec3(gl_FragCoord.xy, 1.0);
  vec2 uv = vec2(dot(row0, p), dot(row1, p));
  float value = 0.0;
  if (uv.x >= 0.0 && uv.y >= 0.0 && uv.x < 1.0 && uv.y < 1.0) {
    value = texture(a, uv).r;
    if (inverted != 0) {
      value = 1.0 - value;
    }
  }
  result = vec4(clamp(value, 0.0, 1.0));
}
