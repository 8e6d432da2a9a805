/* The live composite over a checkerboard fixed to window pixels. The checker
 * colours arrive display-encoded and are linearised; the image colour is
 * written linear as is, since the editor's framebuffer applies the display
 * transfer itself. */
void main()
{
  ivec2 size = textureSize(image, 0);
  ivec2 index = clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1);
  vec4 c = texelFetch(image, index, 0);
  vec2 cell = floor(gl_FragCoord.xy / checker_size);
  float square = mod(cell.x + cell.y, 2.0);
  vec3 checker = square < 0.5 ? checker_primary : checker_secondary;
  FragColor = vec4(mix(qm_to_linear(checker), c.rgb, clamp(c.a, 0.0, 1.0)), 1.0);
}
