void main()
{
  uv = pos * 0.5 + 0.5;
  gl_Position = vec4(pos.x, pos.y, 0.0, 1.0);
}
