/* The quad shrunk to `rect` (clip coordinates x0, y0, x1, y1), so a dab pass
 * only runs the fragments of the pixels its chunk of dabs can touch. */
void main()
{
  gl_Position = vec4(mix(rect.xy, rect.zw, pos * 0.5 + 0.5), 0.0, 1.0);
}
