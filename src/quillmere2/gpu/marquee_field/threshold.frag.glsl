void main()
{
  result = vec4(step(0.5, texelFetch(a, ivec2(gl_FragCoord.xy), 0).r));
}
