// The frontend's folders are layers, listed from the top down: a module
// imports from its own folder and from the folders below it, never from one
// above, so the imports form no circle across folders. The bridge, which
// talks to the native layer, sits at the bottom. A new folder takes its
// place in the list. Tests sit above everything and are not checked.
const LAYERS = [
  'testing',
  'pages',
  'components',
  'update',
  'history',
  'shell',
  'recorder',
  'diagnostics',
  'insertion',
  'cleanup',
  'overlay',
  'config',
  'theme',
  'stats',
  'hotkeys',
  'errors',
  'debug',
  'i18n',
  'bridge',
  'styles',
];

const folders = (names) => `^src/(${names.join('|')})/`;

module.exports = {
  forbidden: [
    ...LAYERS.slice(1).map((folder, i) => ({
      name: `${folder}-imports-only-below`,
      comment: `${folder}/ imports from a folder above it`,
      severity: 'error',
      from: { path: folders([folder]) },
      to: { path: folders(LAYERS.slice(0, i + 1)) },
    })),
    {
      name: 'bridge-imports-nothing-else',
      comment: 'the bridge imports from the page logic',
      severity: 'error',
      from: { path: '^src/bridge/' },
      to: { path: '^src/', pathNot: '^src/bridge/' },
    },
    {
      name: 'every-folder-is-a-layer',
      comment: 'a folder of src/ is missing from the layers in .dependency-cruiser.cjs',
      severity: 'error',
      from: { path: '^src/', pathNot: folders(LAYERS) },
      to: {},
    },
    {
      name: 'no-circle-across-folders',
      comment: 'an import circle runs through more than one folder',
      severity: 'error',
      from: { path: '^src/([^/]+)/' },
      to: { circular: true, pathNot: '^src/$1/' },
    },
    {
      name: 'no-folder-circle',
      comment: 'two folders (subfolders too) import each other',
      severity: 'error',
      scope: 'folder',
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: '\\.test\\.tsx?$' },
    tsConfig: { fileName: 'tsconfig.json' },
    // Type-only imports count: they tie the folders together as much as any.
    tsPreCompilationDeps: true,
  },
};
