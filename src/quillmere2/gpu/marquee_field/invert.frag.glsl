void main()
{
  result = vec4(1.0 - texelFetch(a, ivec2(gl_FragCoord.xy), 0).r);
}
