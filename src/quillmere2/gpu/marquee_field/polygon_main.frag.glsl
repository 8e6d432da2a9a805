void main()
{
  result = vec4(selection_contains(gl_FragCoord.xy) ? 1.0 : 0.0);
}
