
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  FragColor = vec4(texelFetch(outside_tex, p, 0).r, texelFetch(inside_tex, p, 0).r, 0.0, 0.0);
}
