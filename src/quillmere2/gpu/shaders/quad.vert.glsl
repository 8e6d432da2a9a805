/* Full-screen quad: `pos` runs over the corners (-1, -1) to (1, 1), and `uv`
 * over the target from (0, 0) at the bottom-left to (1, 1) at the top-right. */
void main()
{
  uv = pos * 0.5 + 0.5;
  gl_Position = vec4(pos, 0.0, 1.0);
}
