// Full-screen quad: uv runs from (0, 0) at the lower left to (1, 1).
void main()
{
  uv = pos * 0.5 + 0.5;
  gl_Position = vec4(pos, 0.0, 1.0);
}
